#include "lock/lock_retry.h"

#include <algorithm>

namespace korvane {

LockRetry::LockRetry(Clock& clock, std::function<bool()> away, std::function<void()> try_again)
    : clock_(clock), away_(std::move(away)), try_again_(std::move(try_again))
{
}

std::optional<double> LockRetry::lock_not_taken()
{
    if (!away_())
        return std::nullopt;
    const double pause = pause_;
    pause_ = std::min(pause_ * 2, LONGEST_SECONDS);
    pending_ = clock_.sleep(pause, [this] { on_due(); });
    return pause;
}

void LockRetry::lock_held()
{
    end_run();
}

void LockRetry::device_heard()
{
    // Asked only during a run: most readings come while no run is on.
    if ((pending_ || pause_ != FIRST_SECONDS) && !away_())
        end_run();
}

void LockRetry::drop_pending()
{
    pending_.reset();
}

void LockRetry::end_run()
{
    pending_.reset();
    pause_ = FIRST_SECONDS;
}

void LockRetry::on_due()
{
    pending_.reset();
    if (!away_()) {
        // The device is back or protection stopped: the run of retries ends.
        pause_ = FIRST_SECONDS;
        return;
    }
    try_again_();
}

} // namespace korvane
