#pragma once

#include "lock/session_lock.h"

#include <atomic>

namespace korvane::test {

// A workstation lock that only counts the requests and answers each one at
// once: verified, or with `outcome` (failed: a lock that never takes, so
// that every lock asks for a retry while the device stays away).
class CountingLock final : public SessionLock {
public:
    explicit CountingLock(std::atomic<int>& count, LockOutcome outcome = LockOutcome::verified)
        : count_(count), outcome_(outcome)
    {
    }

    Request lock(LockDone done) override
    {
        ++count_;
        done(outcome_);
        return Request::started;
    }

private:
    std::atomic<int>& count_;
    const LockOutcome outcome_;
};

} // namespace korvane::test
