#pragma once

#include "ble/ble_scanner.h"
#include "core/clock.h"

#include <QSet>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

namespace korvane {

// The continuous watch over one BLE device, known by its advertised name,
// or where the system knows pairings, by being the paired device of that
// name (target_match.h). It smooths the device's RSSI, reports every reading, and asks for a
// lock when the smoothed signal stays weak for the delay or when the device
// falls silent for longer than the watchdog allows. A calibration pauses it
// and resumes it, rather than replacing it.
//
// Everything here runs on the worker loop, but for is_paused and
// claim_pause. A monitor is owned through a shared_ptr: its pending start
// and stop keep it alive.
class ProximityScanner : public std::enable_shared_from_this<ProximityScanner> {
public:
    using ReasonCallback = std::function<void(const QString& reason)>;
    using RssiCallback = std::function<void(double smoothed, int current)>;

    // What the user chose to watch: the device, the threshold in dBm, and
    // how long the signal may stay weak, in seconds.
    struct Watch {
        QString target_name;
        int rssi_threshold = 0;
        double timeout_seconds = 0;
    };

    ProximityScanner(BleScanner& ble, Clock& clock, QString target_name, int rssi_threshold,
                     double timeout_seconds, ReasonCallback lock_callback,
                     ReasonCallback dead_loop_callback = {});
    ProximityScanner(const ProximityScanner&) = delete;
    ProximityScanner& operator=(const ProximityScanner&) = delete;

    // Observer of every reading; set before start.
    void set_on_rssi_update(RssiCallback callback);

    // Finishes once the BLE scan runs and the watchdog exists, or with the
    // scan's error (then no watchdog runs).
    void start(BleCompletion done);
    // Finishes once the BLE scan has stopped.
    void stop(BleCompletion done);

    // A calibration needs the radio to itself: the monitor stops its scan
    // and its watchdog, and asks for no lock until it is resumed. Finishes
    // once the BLE scan has stopped, like stop.
    void pause(BleCompletion done);
    // Whether a pause is waiting for its resume; safe from any thread.
    bool is_paused() const { return paused_.load(); }
    // Claims a pending pause for one resume, from any thread: true for the
    // only caller that found the monitor paused.
    bool claim_pause() { return paused_.exchange(false); }
    // Goes on after a claimed pause with what the user now chose, as fresh
    // as a monitor just made: smoothing, the weak period and the watchdog
    // start over. Finishes like start.
    void resume(Watch watch, BleCompletion done);

    void detection_callback(const Advertisement& advertisement);
    void trigger_lock(const QString& reason);

    bool is_running() const { return is_running_; }
    // Whether the device is away as far as the monitor knows: silent past
    // the watchdog's limit, or its smoothed signal below the threshold.
    bool is_away() const;

private:
    void watchdog();
    void watchdog_pass();
    // Logs, once per device, that a device copying the name is ignored.
    void note_impostor(const Advertisement& advertisement);

    BleScanner& ble_;
    Clock& clock_;

    // Changed only while the monitor does not run (resume).
    QString target_name_;
    int rssi_threshold_;
    double timeout_seconds_;
    const ReasonCallback lock_callback_;
    const ReasonCallback dead_loop_callback_;
    std::unique_ptr<ContinuousScan> scanner_;
    bool is_running_ = false;
    std::atomic<bool> paused_{false};
    RssiCallback on_rssi_update_;
    const double ema_alpha_ = 0.3;
    std::optional<double> smoothed_rssi_;
    // Unset until the first start: a clock reading is meaningful only against
    // another one, never against zero.
    std::optional<double> last_seen_;
    std::optional<double> weak_signal_start_;
    const double watchdog_threshold_ = 6.0;
    // The watchdog task lives in its pending sleep, due when the silence
    // would pass the limit; dropping it cancels the task.
    std::unique_ptr<SleepHandle> watchdog_task_;
    bool watchdog_fired_ = false;
    // Addresses of the ignored devices already logged in this run.
    QSet<QString> logged_impostors_;
};

} // namespace korvane
