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

// Changes of a followed device's sender logged per run.
constexpr int max_logged_sender_changes = 16;

// Repeats collapse to the first; an empty name follows nothing.
QStringList distinct_targets(const QStringList& targets)
{
    QStringList names;
    for (const QString& name : targets)
        if (!name.isEmpty() && !names.contains(name))
            names << name;
    return names;
}

} // namespace

ProximityScanner::Watch::Watch(const QString& target, int threshold, double timeout)
    : Watch(QStringList{target}, threshold, timeout)
{
}

ProximityScanner::Watch::Watch(const QStringList& targets_given, int threshold, double timeout)
    : targets(distinct_targets(targets_given))
    , rssi_threshold(threshold)
    , timeout_seconds(timeout)
{
}

ProximityScanner::ProximityScanner(BleScanner& ble, Clock& clock, const QString& target_name, int rssi_threshold,
                                   double timeout_seconds, ReasonCallback lock_callback,
                                   ReasonCallback dead_loop_callback)
    : ProximityScanner(ble, clock, QStringList{target_name}, rssi_threshold, timeout_seconds,
                       std::move(lock_callback), std::move(dead_loop_callback))
{
}

ProximityScanner::ProximityScanner(BleScanner& ble, Clock& clock, const QStringList& targets, int rssi_threshold,
                                   double timeout_seconds, ReasonCallback lock_callback,
                                   ReasonCallback dead_loop_callback)
    : ble_(ble)
    , clock_(clock)
    , targets_(distinct_targets(targets))
    , rssi_threshold_(rssi_threshold)
    , timeout_seconds_(timeout_seconds)
    , lock_callback_(std::move(lock_callback))
    , dead_loop_callback_(std::move(dead_loop_callback))
{
    reset_devices();
}

void ProximityScanner::set_on_rssi_update(RssiCallback callback)
{
    on_rssi_update_ = std::move(callback);
}

void ProximityScanner::set_on_followed(FollowedCallback callback)
{
    on_followed_ = std::move(callback);
}

void ProximityScanner::reset_devices()
{
    devices_.clear();
    for (const QString& name : targets_)
        devices_.push_back(Device{name, {}, {}, {}, 0});
}

std::optional<double> ProximityScanner::strongest_heard() const
{
    // A device silent past the watchdog's limit is gone: its last value,
    // however strong, no longer keeps the session open.
    const double now = clock_.now();
    std::optional<double> strongest;
    for (const Device& device : devices_) {
        if (!device.smoothed_rssi || !device.last_heard || now - *device.last_heard > watchdog_threshold_)
            continue;
        if (!strongest || *device.smoothed_rssi > *strongest)
            strongest = device.smoothed_rssi;
    }
    return strongest;
}

void ProximityScanner::detection_callback(const Advertisement& advertisement)
{
    // A reading that comes late to a paused monitor asks for no lock.
    if (paused_)
        return;
    Device* device = nullptr;
    const QString* impostor_of = nullptr;
    for (Device& candidate : devices_) {
        const TargetMatch match = match_target(candidate.name, advertisement);
        if (match == TargetMatch::target) {
            device = &candidate;
            break;
        }
        if (match == TargetMatch::impostor && !impostor_of)
            impostor_of = &candidate.name;
    }
    if (!device) {
        if (impostor_of)
            note_impostor(*impostor_of, advertisement);
        return;
    }

    const int current = advertisement.rssi;
    last_seen_ = clock_.now();
    device->last_heard = last_seen_;
    if (watchdog_fired_) {
        // The silence is over: the watchdog, idle since it fired, watches
        // for the next one.
        watchdog_fired_ = false;
        watchdog();
    }
    note_sender(*device, advertisement);

    if (!device->smoothed_rssi) {
        device->smoothed_rssi = static_cast<double>(current);
    } else {
        const double newest = ema_alpha_ * current;
        const double history = (1.0 - ema_alpha_) * *device->smoothed_rssi;
        device->smoothed_rssi = newest + history;
    }

    if (on_rssi_update_)
        on_rssi_update_(*device->smoothed_rssi, current);

    // The device just heard counts, so there is always a value; with one
    // device it is that device's own.
    const double smoothed = strongest_heard().value_or(*device->smoothed_rssi);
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

void ProximityScanner::note_sender(Device& device, const Advertisement& advertisement)
{
    const Sender sender{advertisement.address, advertisement.paired};
    if (device.sender == sender)
        return;
    const bool changed = device.sender.has_value();
    device.sender = sender;
    // Two unpaired devices that share the name, heard in turn, change the
    // sender at every advertisement: the log says so up to a bound.
    if (changed && ++device.sender_changes > max_logged_sender_changes) {
        if (device.sender_changes == max_logged_sender_changes + 1)
            log_line(QStringLiteral("[Core] Urządzenie „%1” często zmienia nadajnik; kolejne zmiany pomijam bez "
                                    "wpisu w dzienniku.")
                         .arg(log_text(device.name)));
        return;
    }
    const QString address = sender.address.isEmpty() ? QStringLiteral("nieznany") : log_text(sender.address);
    const QString pairing = sender.paired ? QStringLiteral("sparowane") : QStringLiteral("niesparowane");
    if (changed)
        log_line(QStringLiteral("[Core] Śledzone urządzenie „%1” nadaje teraz z innego nadajnika: adres %2, %3.")
                     .arg(log_text(device.name), address, pairing));
    else
        log_line(QStringLiteral("[Core] Śledzone urządzenie „%1”: adres %2, %3.")
                     .arg(log_text(device.name), address, pairing));
    if (on_followed_)
        on_followed_(FollowedNotice{device.name, sender, changed});
}

void ProximityScanner::note_impostor(const QString& name, const Advertisement& advertisement)
{
    if (logged_impostors_.contains(advertisement.address) || logged_impostors_.size() > max_logged_impostors)
        return;
    logged_impostors_.insert(advertisement.address);
    if (logged_impostors_.size() > max_logged_impostors) {
        log_line(QStringLiteral("[Core] Kolejne niesparowane urządzenia o nazwie „%1” pomijam bez wpisu w dzienniku.")
                     .arg(log_text(name)));
        return;
    }
    const QString address =
        advertisement.address.isEmpty() ? QStringLiteral("o nieznanym adresie") : log_text(advertisement.address);
    log_line(QStringLiteral("[Core] Pomijam urządzenie %1 o nazwie „%2”: nie jest sparowane z tym komputerem, "
                            "a sparowane urządzenie ma tę nazwę.")
                 .arg(address, log_text(name)));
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
    reset_devices();
    watchdog_fired_ = false;

    // Only the targets matter: a backend may spare the rest of a crowded room.
    scanner_ = ble_.create_scan_for(targets_,
                                    [this](const Advertisement& advertisement) { detection_callback(advertisement); });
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
    targets_ = std::move(watch.targets);
    rssi_threshold_ = watch.rssi_threshold;
    timeout_seconds_ = watch.timeout_seconds;
    // The scan the pause stopped is replaced, as a new monitor would make
    // its own.
    start(std::move(done));
}

bool ProximityScanner::is_away() const
{
    if (!is_running_)
        return false;
    if (watchdog_fired_)
        return true;
    // Between the limit and the watchdog's wake-up no device counts as
    // heard; the strongest value known then still tells.
    std::optional<double> strongest = strongest_heard();
    if (!strongest)
        for (const Device& device : devices_)
            if (device.smoothed_rssi && (!strongest || *device.smoothed_rssi > *strongest))
                strongest = device.smoothed_rssi;
    return strongest && *strongest < rssi_threshold_;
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
