#pragma once

#include <QString>

#include <optional>

namespace korvane {

// Locks a Windows workstation through LockWorkStation. Returns the failure's
// text, or nothing when the call succeeded.
std::optional<QString> lock_windows_workstation();

// Whether this program's Windows session is locked, from its session flags;
// nothing when Windows cannot tell (or this is not Windows).
std::optional<bool> windows_session_locked();

} // namespace korvane
