/*
 * Keeps a simulated time and a list of sleepers. sleep() stores a due time and a cancelled flag
 * shared with the handle it returns; destroying the handle sets the flag, and advance() then drops
 * that sleeper unwoken.
 */
#include "support/manual_clock.h"

#include <algorithm>

namespace korvane::test {

namespace {

class ManualSleep final : public SleepHandle {
public:
    explicit ManualSleep(std::shared_ptr<bool> cancelled) : cancelled_(std::move(cancelled)) {}
    ~ManualSleep() override { *cancelled_ = true; }

private:
    std::shared_ptr<bool> cancelled_;
};

} // namespace

double ManualClock::now() const
{
    QMutexLocker lock(&mutex_);
    return now_;
}

std::unique_ptr<SleepHandle> ManualClock::sleep(double seconds, std::function<void()> wake)
{
    QMutexLocker lock(&mutex_);
    auto cancelled = std::make_shared<bool>(false);
    sleepers_.push_back({now_ + seconds, std::move(wake), cancelled});
    return std::make_unique<ManualSleep>(cancelled);
}

void ManualClock::advance(double seconds)
{
    QMutexLocker lock(&mutex_);
    const double target = now_ + seconds;
    // Searches afresh each round, because a wake may add or cancel sleepers. From 100, advance(10)
    // wakes a sleeper that repeats every 3 seconds at 103, 106 and 109, then leaves the clock at
    // 110.
    for (;;) {
        std::erase_if(sleepers_, [](const Sleeper& s) { return *s.cancelled; });
        auto next = std::min_element(sleepers_.begin(), sleepers_.end(),
                                     [](const Sleeper& a, const Sleeper& b) { return a.due < b.due; });
        if (next == sleepers_.end() || next->due > target)
            break;
        // Taken out of the list before unlocking: a wake that sleeps again grows the vector and
        // would invalidate `next`.
        Sleeper due = std::move(*next);
        sleepers_.erase(next);
        now_ = due.due;
        // Woken without the lock: the sleeper reads the clock and sleeps again.
        lock.unlock();
        due.wake();
        lock.relock();
    }
    now_ = target;
}

int ManualClock::pending_sleeps() const
{
    QMutexLocker lock(&mutex_);
    return static_cast<int>(std::count_if(sleepers_.begin(), sleepers_.end(),
                                          [](const Sleeper& s) { return !*s.cancelled; }));
}

} // namespace korvane::test
