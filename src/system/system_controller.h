#pragma once

#include "system/command_runner.h"

#include <QString>

#include <functional>

namespace korvane {

// What locking needs of the system; the program passes the real ones.
struct LockEnvironment {
    std::function<QString()> os_name;
    CommandRunner& runner;
    int command_timeout_ms = 5000;
};

// Locks the workstation by the mechanism of the system it runs on, and logs
// what happened. No failure leaves it.
void lock_system(const LockEnvironment& environment);

} // namespace korvane
