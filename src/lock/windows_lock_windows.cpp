#include "lock/windows_lock.h"

#include <windows.h>
#include <wtsapi32.h>

#include <cstddef>

namespace korvane {

namespace {

// WTSINFOEX_LEVEL1's SessionFlags. Windows 7 and Server 2008 R2 report the
// two the other way round; both are long out of support.
constexpr LONG session_state_lock = 0x0;   // WTS_SESSIONSTATE_LOCK
constexpr LONG session_state_unlock = 0x1; // WTS_SESSIONSTATE_UNLOCK

// The WTSSessionInfoEx answer as Windows lays it out (WTSINFOEXW with its
// level-1 member). Declared here because MinGW-w64's wtsapi32.h (10.0, as
// in Debian 12) has neither the class nor the structure.
constexpr auto session_info_ex = static_cast<WTS_INFO_CLASS>(25); // WTSSessionInfoEx

struct SessionInfoLevel1 {
    ULONG session_id;
    WTS_CONNECTSTATE_CLASS session_state;
    LONG session_flags;
    WCHAR win_station_name[WINSTATIONNAME_LENGTH + 1];
    WCHAR user_name[USERNAME_LENGTH + 1];
    WCHAR domain_name[DOMAIN_LENGTH + 1];
    LARGE_INTEGER logon_time;
    LARGE_INTEGER connect_time;
    LARGE_INTEGER disconnect_time;
    LARGE_INTEGER last_input_time;
    LARGE_INTEGER current_time;
    DWORD incoming_bytes;
    DWORD outgoing_bytes;
    DWORD incoming_frames;
    DWORD outgoing_frames;
    DWORD incoming_compressed_bytes;
    DWORD outgoing_compressed_bytes;
};

struct SessionInfoEx {
    DWORD level;
    SessionInfoLevel1 level1; // the only member of Windows' union
};
static_assert(offsetof(SessionInfoEx, level1) == 8 && offsetof(SessionInfoLevel1, session_flags) == 8 &&
                  sizeof(SessionInfoEx) == 232,
              "the layout of WTSINFOEXW");

} // namespace

std::optional<QString> lock_windows_workstation()
{
    if (LockWorkStation())
        return std::nullopt;
    return QStringLiteral("LockWorkStation zwróciło błąd %1").arg(GetLastError());
}

std::optional<bool> windows_session_locked()
{
    LPWSTR buffer = nullptr;
    DWORD bytes = 0;
    if (!WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, WTS_CURRENT_SESSION, session_info_ex, &buffer,
                                     &bytes))
        return std::nullopt;
    std::optional<bool> locked;
    if (buffer && bytes >= sizeof(SessionInfoEx)) {
        const auto* info = reinterpret_cast<const SessionInfoEx*>(buffer);
        if (info->level == 1) {
            const LONG flags = info->level1.session_flags;
            if (flags == session_state_lock)
                locked = true;
            else if (flags == session_state_unlock)
                locked = false;
        }
    }
    WTSFreeMemory(buffer);
    return locked;
}

} // namespace korvane
