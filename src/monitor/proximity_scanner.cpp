#include "monitor/proximity_scanner.h"

#include "core/log.h"
#include "monitor/target_match.h"

#include <algorithm>

namespace korvane {

namespace {
// The watchdog wakes this long after the limit, so that the silence it
// finds is past the limit even with a timer that rounds to milliseconds.
constexpr double watchdog_margin_seconds = 0.001;

// Impostors logged per run: a sender that changes its address at every
// advertisement must not fill the log or the memory.
constexpr qsizetype max_logged_impostors = 16;
} // namespace

ProximityScanner::ProximityScanner(BleScanner& ble, Clock& clock, QString target_name, int rssi_threshold,
                                   double timeout_seconds, ReasonCallback lock_callback,
                                   ReasonCallback dead_loop_callback)
    : ble_(ble)
    , clock_(clock)
    , target_name_(std::move(target_name))
    , rssi_threshold_(rssi_threshold)
    , timeout_seconds_(timeout_seconds)
    , lock_callback_(std::move(lock_callback))
    , dead_loop_callback_(std::move(dead_loop_callback))
{
}

void ProximityScanner::set_on_rssi_update(RssiCallback callback)
{
    on_rssi_update_ = std::move(callback);
}

void ProximityScanner::detection_callback(const Advertisement& advertisement)
{
    // A reading that comes late to a paused monitor asks for no lock.
    if (paused_)
        return;
    switch (match_target(target_name_, advertisement)) {
    case TargetMatch::other:
        return;
    case TargetMatch::impostor:
        note_impostor(advertisement);
        return;
    case TargetMatch::target:
        break;
    }

    const int current = advertisement.rssi;
    last_seen_ = clock_.now();
    if (watchdog_fired_) {
        // The silence is over: the watchdog, idle since it fired, watches
        // for the next one.
        watchdog_fired_ = false;
        watchdog();
    }

    if (!smoothed_rssi_) {
        smoothed_rssi_ = static_cast<double>(current);
    } else {
        const double newest = ema_alpha_ * current;
        const double history = (1.0 - ema_alpha_) * *smoothed_rssi_;
        smoothed_rssi_ = newest + history;
    }
    const double smoothed = *smoothed_rssi_;

    if (on_rssi_update_)
        on_rssi_update_(smoothed, current);

    if (smoothed < rssi_threshold_) {
        if (!weak_signal_start_) {
            // The advertisement that begins a weak period never locks.
            weak_signal_start_ = clock_.now();
            return;
        }
        const double elapsed = clock_.now() - *weak_signal_start_;
        if (elapsed >= timeout_seconds_) {
            trigger_lock(QStringLiteral("Niski sygnał (EMA RSSI: %1) przez %2s")
                             .arg(one_decimal(smoothed), one_decimal(elapsed)));
        }
    } else {
        weak_signal_start_.reset();
    }
}

void ProximityScanner::note_impostor(const Advertisement& advertisement)
{
    if (logged_impostors_.contains(advertisement.address) || logged_impostors_.size() > max_logged_impostors)
        return;
    logged_impostors_.insert(advertisement.address);
    if (logged_impostors_.size() > max_logged_impostors) {
        log_line(QStringLiteral("[Core] Kolejne niesparowane urządzenia o nazwie „%1” pomijam bez wpisu w dzienniku.")
                     .arg(log_text(target_name_)));
        return;
    }
    const QString address =
        advertisement.address.isEmpty() ? QStringLiteral("o nieznanym adresie") : log_text(advertisement.address);
    log_line(QStringLiteral("[Core] Pomijam urządzenie %1 o nazwie „%2”: nie jest sparowane z tym komputerem, "
                            "a sparowane urządzenie ma tę nazwę.")
                 .arg(address, log_text(target_name_)));
}

void ProximityScanner::trigger_lock(const QString& reason)
{
    // Clearing first makes a signal that stays weak start a new period, so
    // locks repeat about once per delay instead of at every advertisement.
    weak_signal_start_.reset();
    if (lock_callback_)
        lock_callback_(reason);
}

void ProximityScanner::start(BleCompletion done)
{
    is_running_ = true;
    logged_impostors_.clear();
    last_seen_ = clock_.now();
    weak_signal_start_.reset();
    smoothed_rssi_.reset();
    watchdog_fired_ = false;

    scanner_ = ble_.create_scan([this](const Advertisement& advertisement) { detection_callback(advertisement); });
    auto self = shared_from_this();
    scanner_->start([self, done = std::move(done)](const BleError& error) {
        if (error) {
            done(error);
            return;
        }
        self->watchdog();
        done(std::nullopt);
    });
}

void ProximityScanner::stop(BleCompletion done)
{
    is_running_ = false;
    watchdog_task_.reset();
    if (!scanner_) {
        done(std::nullopt);
        return;
    }
    scanner_->stop([self = shared_from_this(), done = std::move(done)](const BleError& error) { done(error); });
}

void ProximityScanner::pause(BleCompletion done)
{
    paused_ = true;
    stop(std::move(done));
}

void ProximityScanner::resume(Watch watch, BleCompletion done)
{
    target_name_ = std::move(watch.target_name);
    rssi_threshold_ = watch.rssi_threshold;
    timeout_seconds_ = watch.timeout_seconds;
    // The scan the pause stopped is replaced, as a new monitor would make
    // its own.
    start(std::move(done));
}

bool ProximityScanner::is_away() const
{
    return is_running_ && (watchdog_fired_ || (smoothed_rssi_ && *smoothed_rssi_ < rssi_threshold_));
}

void ProximityScanner::watchdog()
{
    // A watchdog created after a stop ends at once. After it has fired it
    // sleeps no more until the device is heard again: nothing wakes while
    // a device stays silent.
    if (!is_running_ || !last_seen_ || watchdog_fired_) {
        watchdog_task_.reset();
        return;
    }
    // It wakes when the silence since the newest advertisement passes the
    // limit, not at a fixed pace. Advertisements heard meanwhile only move
    // that moment; the wake-up that finds it moved sleeps for the rest.
    const double remaining = *last_seen_ + watchdog_threshold_ - clock_.now();
    watchdog_task_ = clock_.sleep(std::max(0.0, remaining) + watchdog_margin_seconds, [this] {
        watchdog_pass();
        watchdog();
    });
}

void ProximityScanner::watchdog_pass()
{
    if (!last_seen_ || watchdog_fired_)
        return;
    const double elapsed = clock_.now() - *last_seen_;
    if (elapsed <= watchdog_threshold_)
        return;

    // Once per silence: a device that is gone for good locks once, not in a loop.
    watchdog_fired_ = true;
    const QString elapsed_text = one_decimal(elapsed);
    const QString limit_text = shortest_decimal(watchdog_threshold_);
    log_line(QStringLiteral("[Watchdog] DEAD LOOP — urządzenie utracone (%1s > %2s)").arg(elapsed_text, limit_text));
    const QString reason = QStringLiteral("Utrata sygnału (Watchdog %1s > %2s)").arg(elapsed_text, limit_text);
    if (dead_loop_callback_)
        dead_loop_callback_(reason);
    else if (lock_callback_)
        lock_callback_(reason);
}

} // namespace korvane
