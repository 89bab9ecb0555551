#pragma once

#include "core/clock.h"

namespace korvane {

// The real wall clock; sleeps are Qt timers of the calling thread.
class SystemClock final : public Clock {
public:
    double now() const override;
    std::unique_ptr<SleepHandle> sleep(double seconds, std::function<void()> wake) override;
};

} // namespace korvane
