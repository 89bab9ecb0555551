#pragma once

#include "lock/lock_chain.h"
#include "lock/own_session.h"
#include "system/async_command_runner.h"

#include <QDBusConnection>
#include <QString>

#include <functional>
#include <optional>

namespace korvane {

// What the lock plans need of the system. The program passes the real
// things; tests pass private buses, stand-in commands and fake calls.
struct LockPlatform {
    AsyncCommandRunner& runner;
    int command_timeout_ms = 5000;

    // Linux and other desktops with D-Bus.
    QDBusConnection system_bus;
    QDBusConnection session_bus;
    OwnSession own;

    // The system's own calls, from the files of the system it was built for.
    std::function<std::optional<QString>()> lock_workstation; // Windows: LockWorkStation
    std::function<std::optional<bool>()> windows_session_locked;
    std::function<std::optional<bool>()> macos_screen_locked;
};

// The ways to lock, and to verify the lock, on the system with this name
// ("Windows", "Darwin", anything else is a Linux or other free desktop):
//
//   Windows  LockWorkStation; the session flags tell.
//   Darwin   System Events presses Control+Command+Q, then
//            `pmset displaysleepnow`; the session dictionary tells.
//   others   `xdg-screensaver lock`, then logind's Session.Lock, then the
//            GNOME (proxy and shell), freedesktop, MATE, Cinnamon and Xfce
//            screensavers' Lock, then `xscreensaver-command -lock`; logind's LockedHint,
//            the screensavers' GetActive and `xscreensaver-command -time`
//            tell.
LockPlan make_lock_plan(const QString& os_name, const LockPlatform& platform);

} // namespace korvane
