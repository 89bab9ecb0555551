#pragma once

#include <functional>
#include <memory>

namespace korvane {

// A pending wake-up. Destroying the handle cancels it.
class SleepHandle {
public:
    virtual ~SleepHandle() = default;
};

// A monotonic clock and the sleeps measured against it. Everything that
// looks at time takes a Clock, so tests can drive time by hand.
class Clock {
public:
    virtual ~Clock() = default;

    // Fractional seconds from an arbitrary fixed origin, never going back and
    // never following changes of the wall clock (NTP, a manual setting, a
    // resume). Only the difference of two readings means anything.
    virtual double now() const = 0;

    // Calls `wake` once, `seconds` from now, on the calling thread's event
    // loop, unless the returned handle is destroyed first.
    virtual std::unique_ptr<SleepHandle> sleep(double seconds, std::function<void()> wake) = 0;
};

} // namespace korvane
