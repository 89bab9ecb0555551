#pragma once

#include <QString>

namespace korvane {

// Whether the session bus at `address` (as in DBUS_SESSION_BUS_ADDRESS)
// answers a call within `answer_ms`, asked before Qt exists.
//
// Qt asks the session bus while the application object is made (the desktop
// portal's settings, a desktop's platform theme) and waits for its answer
// without an end. Asked here first, over a connection of its own that
// waits no longer than `answer_ms`, a bus that has stopped answering is
// known before Qt can be held up by it.
//
// True when the bus answered anything at all, when nothing listens at the
// address or the connection is refused or closed (Qt fails as fast there),
// and for an address this probe cannot reach (left to Qt as it is); false
// only when the bus was reached and stayed silent.
bool session_bus_answers(const QString& address, int answer_ms);

} // namespace korvane
