#pragma once

#include "ble/ble_scanner.h"
#include "core/clock.h"

#include <QSet>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace korvane {

// The continuous watch over one or more trusted BLE devices, each known by
// its advertised name, or where the system knows pairings, by being the
// paired device of that name (target_match.h). It smooths each device's RSSI
// on its own, reports every reading, and asks for a lock when the strongest
// smoothed signal among the devices still heard stays weak for the delay, or
// when all of them fall silent for longer than the watchdog allows. It says
// once which sender each device is heard from, and again when that changes.
// A calibration pauses it and resumes it, rather than replacing it.
//
// Everything here runs on the worker loop, but for is_paused and
// claim_pause. A monitor is owned through a shared_ptr: its pending start
// and stop keep it alive.
class ProximityScanner : public std::enable_shared_from_this<ProximityScanner> {
public:
    using ReasonCallback = std::function<void(const QString& reason)>;
    using RssiCallback = std::function<void(double smoothed, int current)>;

    // Who a followed device is heard from: its address as the backend
    // reports it (for a paired device the identity address, which stays when
    // the device changes its private address), and whether it is paired.
    struct Sender {
        QString address;
        bool paired = false;

        bool operator==(const Sender&) const = default;
    };
    // A followed device heard for the first time in a run, or from another
    // sender than before.
    struct FollowedNotice {
        QString target; // the followed name
        Sender sender;
        bool changed = false; // false: first heard in this run

        bool operator==(const FollowedNotice&) const = default;
    };
    using FollowedCallback = std::function<void(const FollowedNotice& notice)>;

    // What the user chose to watch: the devices (empty names dropped,
    // repeats collapsed, in the given order), the threshold in dBm, and how
    // long the signal may stay weak, in seconds.
    struct Watch {
        Watch() = default;
        Watch(const QString& target, int threshold, double timeout);
        Watch(const QStringList& targets, int threshold, double timeout);

        QStringList targets;
        int rssi_threshold = 0;
        double timeout_seconds = 0;
    };

    ProximityScanner(BleScanner& ble, Clock& clock, const QString& target_name, int rssi_threshold,
                     double timeout_seconds, ReasonCallback lock_callback,
                     ReasonCallback dead_loop_callback = {});
    ProximityScanner(BleScanner& ble, Clock& clock, const QStringList& targets, int rssi_threshold,
                     double timeout_seconds, ReasonCallback lock_callback,
                     ReasonCallback dead_loop_callback = {});
    ProximityScanner(const ProximityScanner&) = delete;
    ProximityScanner& operator=(const ProximityScanner&) = delete;

    // Observer of every reading (the device's own smoothed value and the
    // raw one); set before start.
    void set_on_rssi_update(RssiCallback callback);
    // Observer of which sender each device is heard from; set before start.
    // The monitor logs each notice itself.
    void set_on_followed(FollowedCallback callback);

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
    // Whether the devices are away as far as the monitor knows: all silent
    // past the watchdog's limit, or the strongest smoothed signal below the
    // threshold.
    bool is_away() const;

private:
    // One followed device and what this run has heard of it.
    struct Device {
        QString name;
        std::optional<double> smoothed_rssi;
        std::optional<double> last_heard;
        std::optional<Sender> sender;
        int sender_changes = 0;
    };

    void reset_devices();
    // The strongest smoothed signal among the devices heard within the
    // watchdog's limit; unset when none is.
    std::optional<double> strongest_heard() const;
    void note_sender(Device& device, const Advertisement& advertisement);
    void watchdog();
    void watchdog_pass();
    // Logs, once per device, that a device copying the name is ignored.
    void note_impostor(const QString& name, const Advertisement& advertisement);

    BleScanner& ble_;
    Clock& clock_;

    // Changed only while the monitor does not run (resume).
    QStringList targets_;
    int rssi_threshold_;
    double timeout_seconds_;
    const ReasonCallback lock_callback_;
    const ReasonCallback dead_loop_callback_;
    std::unique_ptr<ContinuousScan> scanner_;
    bool is_running_ = false;
    std::atomic<bool> paused_{false};
    RssiCallback on_rssi_update_;
    FollowedCallback on_followed_;
    const double ema_alpha_ = 0.3;
    // One per target, in the user's order; reset at every start.
    std::vector<Device> devices_;
    // Of any followed device. Unset until the first start: a clock reading
    // is meaningful only against another one, never against zero.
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
