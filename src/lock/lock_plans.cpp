/*
 * Builds the LockPlan for one system: the mechanisms that can lock the screen and the sources that
 * report whether it is locked. The system's name picks one of three builders, and each fills both
 * lists in the order in which the entries are to stand. The calls, buses, command runner and
 * timeout come from LockPlatform. On a free desktop, entries of the two lists share the objects
 * that find their D-Bus peer, so what one of them learns is there for the other.
 */
#include "lock/lock_plans.h"

#include "lock/command_lock.h"
#include "lock/logind_lock.h"
#include "lock/native_lock.h"
#include "lock/screensaver_lock.h"
#include "lock/xscreensaver_lock.h"

#include <memory>

namespace korvane {

namespace {

// An empty function in the platform is accepted here: CallLock then reports a failure and
// CallLockState answers absent.
LockPlan windows_plan(const LockPlatform& platform)
{
    LockPlan plan;
    plan.mechanisms.push_back(std::make_unique<CallLock>(QStringLiteral("LockWorkStation"), platform.lock_workstation));
    plan.sources.push_back(
        std::make_unique<CallLockState>(QStringLiteral("WTSQuerySessionInformation"), platform.windows_session_locked));
    return plan;
}

LockPlan macos_plan(const LockPlatform& platform)
{
    LockPlan plan;
    // System Events presses Control+Command+Q, the system's lock shortcut.
    plan.mechanisms.push_back(std::make_unique<CommandLock>(
        platform.runner, QStringLiteral("osascript"),
        QStringList{QStringLiteral("-e"), QStringLiteral("tell application \"System Events\" to keystroke \"q\" "
                                                         "using {control down, command down}")},
        platform.command_timeout_ms, QStringLiteral("osascript (Control+Command+Q)")));
    // Locks only where the password is asked at once after the display sleeps.
    plan.mechanisms.push_back(std::make_unique<CommandLock>(platform.runner, QStringLiteral("pmset"),
                                                            QStringList{QStringLiteral("displaysleepnow")},
                                                            platform.command_timeout_ms));
    // The single source of this plan: both commands above are confirmed, or not, by the same
    // session dictionary.
    plan.sources.push_back(
        std::make_unique<CallLockState>(QStringLiteral("CGSessionCopyCurrentDictionary"), platform.macos_screen_locked));
    return plan;
}

// Yields nine mechanisms (two commands, logind and six screensavers) and eight sources (logind,
// six screensavers and xscreensaver).
LockPlan free_desktop_plan(const LockPlatform& platform)
{
    LockPlan plan;
    // Shared by LogindSessionLock and LogindLockedHint, so the session is searched for once and
    // the hint is read from the very session that was asked to lock.
    const auto session = std::make_shared<LogindSession>(platform.system_bus, platform.own);
    std::vector<std::shared_ptr<ScreensaverPeer>> screensavers;
    // One peer per screensaver, used by its lock and by its source. The owner that a lock looks up
    // is remembered in the peer, and the source then asks that same owner.
    for (const Screensaver& screensaver : {Screensaver::gnome(), Screensaver::gnome_shell(), Screensaver::freedesktop(),
                                           Screensaver::mate(), Screensaver::cinnamon(), Screensaver::xfce()})
        screensavers.push_back(std::make_shared<ScreensaverPeer>(platform.session_bus, screensaver));

    plan.mechanisms.push_back(std::make_unique<CommandLock>(platform.runner, QStringLiteral("xdg-screensaver"),
                                                            QStringList{QStringLiteral("lock")},
                                                            platform.command_timeout_ms));
    plan.mechanisms.push_back(std::make_unique<LogindSessionLock>(session));
    for (const auto& screensaver : screensavers)
        plan.mechanisms.push_back(std::make_unique<ScreensaverLock>(screensaver));
    plan.mechanisms.push_back(std::make_unique<CommandLock>(platform.runner, QStringLiteral("xscreensaver-command"),
                                                            QStringList{QStringLiteral("-lock")},
                                                            platform.command_timeout_ms));

    plan.sources.push_back(std::make_unique<LogindLockedHint>(session));
    for (const auto& screensaver : screensavers)
        plan.sources.push_back(std::make_unique<ScreensaverActive>(screensaver));
    plan.sources.push_back(std::make_unique<XscreensaverState>(platform.runner));
    return plan;
}

} // namespace

// The names are matched exactly, case included: "Darwin" gets the macOS plan, while "darwin",
// "Linux" or an empty name falls through to the free desktop plan.
LockPlan make_lock_plan(const QString& os_name, const LockPlatform& platform)
{
    if (os_name == QLatin1String("Windows"))
        return windows_plan(platform);
    if (os_name == QLatin1String("Darwin"))
        return macos_plan(platform);
    return free_desktop_plan(platform);
}

} // namespace korvane
