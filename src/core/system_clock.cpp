#include "core/system_clock.h"

#include <QTimer>

#include <chrono>
#include <cmath>

namespace korvane {

namespace {

class TimerSleep final : public SleepHandle {
public:
    TimerSleep(double seconds, std::function<void()> wake) : timer_(new QTimer)
    {
        timer_->setSingleShot(true);
        timer_->setTimerType(Qt::PreciseTimer);
        QObject::connect(timer_, &QTimer::timeout, timer_, std::move(wake));
        timer_->start(static_cast<int>(std::lround(std::max(0.0, seconds) * 1000.0)));
    }

    // The handle is often dropped from inside its own wake-up (a loop that
    // sleeps again), so the timer is disposed of by its event loop.
    ~TimerSleep() override
    {
        timer_->stop();
        QObject::disconnect(timer_, nullptr, nullptr, nullptr);
        timer_->deleteLater();
    }

private:
    QTimer* timer_;
};

} // namespace

double SystemClock::now() const
{
    using namespace std::chrono;
    // Not system_clock: a step of the wall clock would stall or fire every
    // elapsed-time check at once.
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

std::unique_ptr<SleepHandle> SystemClock::sleep(double seconds, std::function<void()> wake)
{
    return std::make_unique<TimerSleep>(seconds, std::move(wake));
}

SystemClock& system_clock()
{
    static SystemClock clock;
    return clock;
}

} // namespace korvane
