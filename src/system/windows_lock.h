#pragma once

#include <QString>

#include <optional>

namespace korvane {

// Locks a Windows workstation through LockWorkStation. Returns the failure's
// text, or nothing when the call succeeded.
std::optional<QString> lock_windows_workstation();

} // namespace korvane
