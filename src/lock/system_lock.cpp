#include "lock/system_lock.h"

#include "lock/lock_failure_notice.h"
#include "lock/lock_plans.h"
#include "lock/macos_lock.h"
#include "lock/session_locker.h"
#include "lock/windows_lock.h"
#include "system/os_name.h"
#include "system/qprocess_command_runner.h"

#include <optional>

namespace korvane {

namespace {

class SystemLock final : public SessionLock {
public:
    SystemLock(Clock& clock, SystemLockSetup setup)
        : setup_(std::move(setup)),
          runner_(setup_.process_groups),
          notice_(setup_.session_bus),
          locker_(
              clock, [this] { return make_lock_plan(setup_.os_name(), platform()); },
              [this](LockOutcome outcome) { notice_.on_outcome(outcome); }, setup_.timing)
    {
    }

    Request lock(LockDone done) override { return locker_.lock(std::move(done)); }

    void prepare() override
    {
        // The first look-up of each bus connects to it and waits for the
        // bus's welcome; later look-ups find the connection made.
        setup_.system_bus();
        setup_.session_bus();
    }

private:
    const LockPlatform& platform()
    {
        // Built at the first attempt and kept; only the buses and the session
        // are looked up afresh for every attempt, as they may come and go
        // (the session bus may answer only later).
        if (!platform_) {
            platform_.emplace(LockPlatform{.runner = runner_,
                                           .command_timeout_ms = setup_.command_timeout_ms,
                                           .system_bus = setup_.system_bus(),
                                           .session_bus = setup_.session_bus(),
                                           .own = setup_.own_session(),
                                           .lock_workstation = setup_.lock_workstation,
                                           .windows_session_locked = setup_.windows_session_locked,
                                           .macos_screen_locked = setup_.macos_screen_locked});
        } else {
            platform_->system_bus = setup_.system_bus();
            platform_->session_bus = setup_.session_bus();
            platform_->own = setup_.own_session();
        }
        return *platform_;
    }

    SystemLockSetup setup_;
    // Before the locker, so destroyed after it: its attempts use them.
    QProcessCommandRunner runner_;
    // What the plans are made of, for the attempt under way (platform()).
    std::optional<LockPlatform> platform_;
    LockFailureNotice notice_;
    SessionLocker locker_;
};

} // namespace

SystemLockSetup SystemLockSetup::real()
{
    return {.os_name = &korvane::os_name,
            .system_bus = &QDBusConnection::systemBus,
            .session_bus = &QDBusConnection::sessionBus,
            .own_session = &korvane::own_session,
            .lock_workstation = &lock_windows_workstation,
            .windows_session_locked = &korvane::windows_session_locked,
            .macos_screen_locked = &korvane::macos_screen_locked,
            .command_timeout_ms = 5000,
            .timing = LockTiming{}};
}

std::unique_ptr<SessionLock> make_system_lock(Clock& clock, SystemLockSetup setup)
{
    return std::make_unique<SystemLock>(clock, std::move(setup));
}

} // namespace korvane
