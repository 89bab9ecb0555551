#pragma once

#include "lock/session_lock.h"

#include <atomic>

namespace korvane::test {

// A workstation lock that only counts the requests and reports each one
// verified at once.
class CountingLock final : public SessionLock {
public:
    explicit CountingLock(std::atomic<int>& count) : count_(count) {}

    Request lock(LockDone done) override
    {
        ++count_;
        done(LockOutcome::verified);
        return Request::started;
    }

private:
    std::atomic<int>& count_;
};

} // namespace korvane::test
