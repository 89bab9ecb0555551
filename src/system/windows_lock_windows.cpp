#include "system/windows_lock.h"

#include <windows.h>

namespace korvane {

std::optional<QString> lock_windows_workstation()
{
    if (LockWorkStation())
        return std::nullopt;
    return QStringLiteral("LockWorkStation zwróciło błąd %1").arg(GetLastError());
}

} // namespace korvane
