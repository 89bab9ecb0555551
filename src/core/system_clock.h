#pragma once

#include "core/clock.h"

namespace korvane {

// The system's monotonic clock; sleeps are Qt timers of the calling thread,
// which are monotonic as well.
class SystemClock final : public Clock {
public:
    double now() const override;
    std::unique_ptr<SleepHandle> sleep(double seconds, std::function<void()> wake) override;
};

// A system clock for the parts that are not handed one; it has no state, so
// sharing it changes nothing.
SystemClock& system_clock();

} // namespace korvane
