#pragma once

#include "core/clock.h"
#include "lock/lock_attempt.h"
#include "lock/session_lock.h"

#include <functional>
#include <memory>

namespace korvane {

// The workstation lock on the thread that uses it: one attempt at a time,
// each with a fresh plan. Every attempt first asks whether the session is
// already locked and, if so, runs no mechanism at all.
class SessionLocker final : public SessionLock {
public:
    using PlanFactory = std::function<LockPlan()>;

    // `on_outcome` hears every attempt's outcome (the desktop notification).
    SessionLocker(Clock& clock, PlanFactory make_plan, std::function<void(LockOutcome)> on_outcome,
                  LockTiming timing = {});

    Request lock(LockDone done) override;

private:
    Clock& clock_;
    PlanFactory make_plan_;
    std::function<void(LockOutcome)> on_outcome_;
    LockTiming timing_;
    // The attempt under way, or the last one, kept until the next begins so
    // that nothing is destroyed from inside its own callbacks.
    std::unique_ptr<LockAttempt> attempt_;
};

} // namespace korvane
