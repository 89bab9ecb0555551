/*
 * Keeps one pause at a time: begin() arms a clock sleep, and its wake-up or end() clears the same
 * state.
 */
#include "app/protection_pause.h"

#include <algorithm>
#include <cmath>

namespace korvane {

ProtectionPause::ProtectionPause(Clock& clock, std::function<void()> on_due, WallClock wall_clock)
    : clock_(clock), on_due_(std::move(on_due)), wall_clock_(std::move(wall_clock))
{
}

std::optional<QDateTime> ProtectionPause::begin(std::optional<double> seconds)
{
    // Also clears the old due time, which remaining() would otherwise report for a pause without
    // an end.
    end();
    active_ = true;
    if (!seconds)
        return std::nullopt;
    due_ = clock_.now() + *seconds;
    pending_ = clock_.sleep(*seconds, [this] { on_due(); });
    return wall_clock_().addMSecs(std::llround(*seconds * 1000));
}

void ProtectionPause::end()
{
    pending_.reset();
    due_.reset();
    active_ = false;
}

std::optional<double> ProtectionPause::remaining() const
{
    if (!due_)
        return std::nullopt;
    // The wake-up can run late: due at 100.0 and read at 100.2 gives 0, not -0.2.
    return std::max(0.0, *due_ - clock_.now());
}

void ProtectionPause::on_due()
{
    // The wake-up is the handle's last act: ended first, so that on_due_
    // may begin another pause.
    end();
    if (on_due_)
        on_due_();
}

} // namespace korvane
