#pragma once

#include <QString>

namespace korvane {

// --autostart on|off: writes or removes the start at login of this
// operating system for `program`, says in Polish what it did, and returns
// the exit status (0 when done).
int switch_autostart(bool on, bool protect, const QString& program);

} // namespace korvane
