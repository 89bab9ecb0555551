/*
 * Requests the lock and, separately, reads the session's state back from Windows. The two are
 * distinct because LockWorkStation only begins locking, so its success does not prove a locked
 * screen.
 */
#include "system/windows_lock.h"

#include <windows.h>
#include <wtsapi32.h>

namespace korvane {

namespace {

// WTSINFOEX_LEVEL1's SessionFlags. Windows 7 and Server 2008 R2 report the
// two the other way round; both are long out of support.
constexpr LONG session_state_lock = 0x0;   // WTS_SESSIONSTATE_LOCK
constexpr LONG session_state_unlock = 0x1; // WTS_SESSIONSTATE_UNLOCK

} // namespace

std::optional<QString> lock_windows_workstation()
{
    if (LockWorkStation())
        return std::nullopt;
    return QStringLiteral("LockWorkStation zwróciło błąd %1").arg(GetLastError());
}

// nullopt means unknown, not unlocked: the query failed, the data was too short or of another
// level, or the flags held neither known value.
std::optional<bool> windows_session_locked()
{
    LPWSTR buffer = nullptr;
    DWORD bytes = 0;
    if (!WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, WTS_CURRENT_SESSION, WTSSessionInfoEx, &buffer,
                                     &bytes))
        return std::nullopt;
    std::optional<bool> locked;
    if (buffer && bytes >= sizeof(WTSINFOEXW)) {
        const auto* info = reinterpret_cast<const WTSINFOEXW*>(buffer);
        // Level says which member of the Data union is valid, so it is checked before SessionFlags
        // is read.
        if (info->Level == 1) {
            const LONG flags = info->Data.WTSInfoExLevel1.SessionFlags;
            if (flags == session_state_lock)
                locked = true;
            else if (flags == session_state_unlock)
                locked = false;
        }
    }
    // The query allocated the buffer, so it is released whether or not its content was usable.
    WTSFreeMemory(buffer);
    return locked;
}

} // namespace korvane
