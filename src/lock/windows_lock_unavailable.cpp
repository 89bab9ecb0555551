/*
 * Without Windows, locking reports a failure text and the session state stays unknown.
 */
#include "lock/windows_lock.h"

namespace korvane {

std::optional<QString> lock_windows_workstation()
{
    return QStringLiteral("LockWorkStation jest dostępne tylko w wersji dla Windows");
}

std::optional<bool> windows_session_locked()
{
    return std::nullopt;
}

} // namespace korvane
