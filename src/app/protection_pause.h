#pragma once

#include "core/clock.h"

#include <QDateTime>

#include <functional>
#include <memory>
#include <optional>

namespace korvane {

// A pause of protection that ends by itself. Its end is measured on the
// monotonic clock, so a wall clock set forward or back (NTP, a manual
// change) neither shortens nor lengthens it; the wall-clock time of the end
// is only worked out once, for the user to read. Nothing of it is kept
// beyond the program's run.
//
// Everything here runs on the thread whose event loop runs the clock's sleeps.
class ProtectionPause {
public:
    using WallClock = std::function<QDateTime()>;

    // `on_due` is called once when a timed pause runs out, after the pause
    // has ended.
    // The default is a lambda: Qt 6.5 and later overload currentDateTime.
    ProtectionPause(Clock& clock, std::function<void()> on_due,
                    WallClock wall_clock = [] { return QDateTime::currentDateTime(); });
    ProtectionPause(const ProtectionPause&) = delete;
    ProtectionPause& operator=(const ProtectionPause&) = delete;

    // Begins a pause of `seconds`, or one that lasts until end() when unset;
    // one already on is replaced. Returns the wall-clock time of its end,
    // unset for a pause without one.
    std::optional<QDateTime> begin(std::optional<double> seconds);
    // Ends the pause, if one is on; a pending end is cancelled.
    void end();

    bool is_active() const { return active_; }
    // Clock seconds until a timed pause ends; unset without a timed pause.
    std::optional<double> remaining() const;

private:
    void on_due();

    Clock& clock_;
    const std::function<void()> on_due_;
    const WallClock wall_clock_;
    bool active_ = false;
    std::optional<double> due_;
    std::unique_ptr<SleepHandle> pending_;
};

} // namespace korvane
