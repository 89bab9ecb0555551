#pragma once

#include "core/clock.h"
#include "lock/lock_chain.h"
#include "lock/own_session.h"
#include "lock/session_lock.h"

#include <QDBusConnection>

#include <functional>
#include <memory>
#include <optional>

namespace korvane {

class ProcessGroups;

// Where the workstation lock finds the system. The defaults are the real
// ones; tests replace them with private buses and fakes.
struct SystemLockSetup {
    std::function<QString()> os_name;
    std::function<QDBusConnection()> system_bus;
    std::function<QDBusConnection()> session_bus;
    std::function<OwnSession()> own_session;
    std::function<std::optional<QString>()> lock_workstation;
    std::function<std::optional<bool>()> windows_session_locked;
    std::function<std::optional<bool>()> macos_screen_locked;
    int command_timeout_ms = 5000;
    LockTiming timing;
    // Where the lock commands' process groups are recorded for quitting;
    // none in tests that need no quitting.
    ProcessGroups* process_groups = nullptr;

    static SystemLockSetup real();
};

// The workstation lock of the system the program runs on: the plan of that
// system, run by one attempt at a time, and a desktop notification for
// every attempt that failed. Its timers run on `clock`.
//
// Create, use and destroy it on one thread (the worker loop): its commands
// and calls belong to that thread.
std::unique_ptr<SessionLock> make_system_lock(Clock& clock, SystemLockSetup setup = SystemLockSetup::real());

} // namespace korvane
