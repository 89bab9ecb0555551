/*
 * Runs lock attempts one at a time, each from a freshly made plan, and hands what the last one
 * proved to the next through verified_.
 */
#include "system/session_locker.h"

namespace korvane {

SessionLocker::SessionLocker(Clock& clock, PlanFactory make_plan, std::function<void()> on_failed, LockTiming timing)
    : clock_(clock), make_plan_(std::move(make_plan)), on_failed_(std::move(on_failed)), timing_(timing)
{
}

SessionLock::Request SessionLocker::lock(LockDone done)
{
    // The merged caller's `done` is dropped without being called; only the caller that started the
    // attempt hears the outcome.
    if (attempt_ && !attempt_->finished())
        return Request::merged;
    attempt_ = std::make_unique<LockAttempt>(make_plan_(), clock_, timing_, verified_,
                                             [this, done = std::move(done)](LockOutcome outcome) {
                                                 // Updated before the callbacks run; an outcome other
                                                 // than verified resets it to false.
                                                 verified_ = outcome == LockOutcome::verified;
                                                 if (outcome == LockOutcome::failed && on_failed_)
                                                     on_failed_();
                                                 if (done)
                                                     done(outcome);
                                             });
    attempt_->start();
    return Request::started;
}

} // namespace korvane
