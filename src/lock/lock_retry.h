#pragma once

#include "core/clock.h"

#include <functional>
#include <memory>
#include <optional>

namespace korvane {

// The retries of a lock that did not take. A silent device asks for one lock
// only, and a weak one only every delay: without retries, a refused lock
// would leave the session open for as long as the user is away.
//
// While the device stays away, each lock that did not take is tried again
// after a pause that starts at FIRST_SECONDS and doubles up to
// LONGEST_SECONDS. A run of retries ends when a lock holds, when the device
// is back or when protection stops; the next absence starts its own run from
// the shortest pause.
//
// Everything here runs on the thread whose event loop runs the clock's sleeps.
class LockRetry {
public:
    static constexpr double FIRST_SECONDS = 5.0;
    static constexpr double LONGEST_SECONDS = 60.0;

    // `away` tells whether the device is away as far as the running monitor
    // knows (false without one); `try_again` asks for the next lock.
    LockRetry(Clock& clock, std::function<bool()> away, std::function<void()> try_again);
    LockRetry(const LockRetry&) = delete;
    LockRetry& operator=(const LockRetry&) = delete;

    // A lock did not take. While the device is away, the next try is due
    // after the returned pause, and the pause after it is longer; a try
    // already due is replaced. Nothing when the device is not away.
    std::optional<double> lock_not_taken();
    // A lock holds: the run ends.
    void lock_held();
    // A reading came in: if it shows the device back, the run ends.
    void device_heard();
    // Protection is paused: the pending try and its run end, and the next
    // absence starts from the shortest pause.
    void cancel() { end_run(); }
    // Drops the pending try, keeping the pause: its timer belongs to the
    // thread that is ending.
    void drop_pending();

    bool is_pending() const { return pending_ != nullptr; }
    // The pause before the next try, should the next lock not take.
    double next_pause() const { return pause_; }

private:
    void end_run();
    void on_due();

    Clock& clock_;
    const std::function<bool()> away_;
    const std::function<void()> try_again_;
    std::unique_ptr<SleepHandle> pending_;
    double pause_ = FIRST_SECONDS;
};

} // namespace korvane
