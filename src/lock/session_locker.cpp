/*
 * Runs lock attempts one at a time: a request joins the unfinished attempt, or replaces a finished
 * one with an attempt on a newly made plan.
 */
#include "lock/session_locker.h"

namespace korvane {

SessionLocker::SessionLocker(Clock& clock, PlanFactory make_plan, std::function<void(LockOutcome)> on_outcome,
                             LockTiming timing)
    : clock_(clock), make_plan_(std::move(make_plan)), on_outcome_(std::move(on_outcome)), timing_(timing)
{
}

SessionLock::Request SessionLocker::lock(LockDone done)
{
    if (attempt_ && !attempt_->finished())
        return Request::merged;
    attempt_ = std::make_unique<LockAttempt>(make_plan_(), clock_, timing_,
                                             [this, done = std::move(done)](LockOutcome outcome) {
                                                 // The shared observer hears the outcome before the
                                                 // caller that asked for the lock.
                                                 if (on_outcome_)
                                                     on_outcome_(outcome);
                                                 if (done)
                                                     done(outcome);
                                             });
    // Started only once attempt_ holds it, so an outcome reported straight from start() finds it
    // there.
    attempt_->start();
    return Request::started;
}

} // namespace korvane
