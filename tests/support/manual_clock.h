#pragma once

#include "core/clock.h"

#include <QMutex>

#include <memory>
#include <vector>

namespace korvane::test {

// A clock that moves only when the test says so. Sleepers wake inside
// advance(), in order of their due time, each with the clock reading exactly
// its due time.
class ManualClock final : public Clock {
public:
    explicit ManualClock(double start = 1'700'000'000.0) : now_(start) {}

    double now() const override;
    std::unique_ptr<SleepHandle> sleep(double seconds, std::function<void()> wake) override;

    void advance(double seconds);
    // Sleeps that are neither due nor cancelled yet.
    int pending_sleeps() const;

private:
    struct Sleeper {
        double due;
        std::function<void()> wake;
        std::shared_ptr<bool> cancelled;
    };

    mutable QMutex mutex_;
    double now_;
    std::vector<Sleeper> sleepers_;
};

} // namespace korvane::test
