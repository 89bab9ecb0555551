#pragma once

#include <QDBusConnection>

class QObject;

namespace korvane {

// Tells the user through the desktop's notifications that the screen was
// NOT locked: the window may be hidden in the tray, and then nothing else
// would. Does not wait; a notification that does not arrive is logged once
// the bus says so, unless `owner` is gone by then.
void notify_lock_failed(const QDBusConnection& session_bus, QObject* owner);

} // namespace korvane
