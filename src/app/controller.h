#pragma once

#include "app/protection_pause.h"
#include "ble/ble_scanner.h"
#include "core/clock.h"
#include "handover/gui_queue.h"
#include "handover/worker_loop.h"
#include "lock/lock_retry.h"
#include "lock/session_lock.h"
#include "monitor/proximity_scanner.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

namespace korvane {

// The hub between the window, the proximity monitor and the workstation
// lock. It starts and stops protection (saving the settings it starts
// with), runs discoveries, hands the current monitor to a calibration and
// back, and owns the lock for its lifetime on the worker loop, with the
// retries of a lock that did not take (LockRetry). It owns the worker loop,
// on which every monitor lives, and the current monitor; what the window
// must learn goes through the GUI queue.
class Controller {
public:
    // What the controller needs of the platform; the program passes the real
    // ones, tests their stand-ins.
    struct Services {
        BleScanner& ble;
        Clock& clock;
        // Makes the workstation lock, on the worker loop at its first use;
        // it lives there until the loop's thread ends.
        std::function<std::unique_ptr<SessionLock>()> make_lock;
    };

    Controller(GuiQueue& gui_queue, Services services);
    // Ends the worker loop first: the monitors on it call back into here.
    ~Controller();
    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;

    WorkerLoop& worker() { return async_loop_; }

    // Hands an operation to the worker loop, from any thread; dropped while
    // the loop does not exist. Returns whether it was handed over.
    bool run_coroutine(WorkerLoop::Operation operation);

    // Window commands (GUI thread; the stop also from the tray). A start
    // saves the settings; it builds a new monitor, unless a calibration has
    // paused the current one, which then goes on with these settings.
    // With several devices the session stays open while any of them is near.
    void on_start_protection(const QStringList& targets, int threshold, double timeout);
    void on_start_protection(const QString& target_name, int threshold, double timeout);
    void on_stop_protection();

    // The user's pause of running protection (GUI thread): for `seconds`,
    // or until resumed when unset. While paused the monitor neither scans
    // nor watches and no lock is tried; at the end it goes on afresh, as
    // just started. The window hears of the pause, its refusal and the
    // resume through the GUI queue. A stop or a new start ends the pause.
    void on_pause_protection(std::optional<double> seconds);
    void on_resume_protection();

    // The end of the program (GUI thread): stops protection and the worker
    // loop, calls `end_commands` to end the lock commands still running (a
    // hung one would hold up the loop and outlive the program), and waits at
    // most `bound_ms` for the loop. Returns whether the loop has ended.
    bool shut_down(const std::function<void()>& end_commands, int bound_ms);

    // Discovery and calibration (GUI thread); their jobs run on the worker
    // loop and answer through the GUI queue. A calibration pauses the
    // running monitor and leaves it paused for the window's next start.
    void on_scan_requested();
    void on_start_calibration(const QString& target_name);

    // Monitor callbacks (worker loop).
    void on_lock_triggered(const QString& reason);
    void on_dead_loop_triggered(const QString& reason);
    void on_rssi_update_gui(double smoothed, int current);

    // BLE backend notice (worker loop): scanning was lost while scans ran,
    // or came back by itself.
    void on_scanning_notice(const ScanningNotice& notice);

    // The current monitor, unset while protection is off.
    std::shared_ptr<ProximityScanner> scanner() const { return scanner_.load(); }

private:
    std::shared_ptr<ProximityScanner> make_monitor(const QStringList& targets, int threshold, double timeout);
    void submit_start(const std::shared_ptr<ProximityScanner>& monitor);
    void submit_resume(const std::shared_ptr<ProximityScanner>& monitor, ProximityScanner::Watch watch);
    void on_monitor_started(const std::shared_ptr<ProximityScanner>& monitor, const BleError& error);
    void submit_stop(const std::shared_ptr<ProximityScanner>& monitor);
    void lock(const QString& line);
    void on_lock_outcome(LockOutcome outcome);
    void _pause(std::optional<double> seconds, const ProximityScanner::Watch& watch);
    void _resume(bool pause_ran_out);
    void _drop_pause();
    bool device_away() const;
    SessionLock& session_lock();
    void _scan(WorkerLoop::Finished finished);
    void _run_calibration(const QString& target_name, WorkerLoop::Finished finished);

    GuiQueue& gui_queue_;
    Services services_;
    WorkerLoop async_loop_;
    // Written on the GUI and tray threads, read on the worker loop; always
    // replaced whole.
    std::atomic<std::shared_ptr<ProximityScanner>> scanner_;
    // Made and used on the worker loop only.
    std::unique_ptr<SessionLock> locker_;
    std::mutex locker_mutex_; // held while the finishing worker thread drops the lock
    // A lock that did not take is tried again while the device stays away
    // (worker loop only).
    LockRetry retry_;
    // What the window last started with: a paused monitor goes on with it
    // (GUI thread only).
    ProximityScanner::Watch watch_;
    // The user's pause, the monitor it paused and what that monitor goes on
    // with (worker loop only).
    ProtectionPause pause_;
    std::shared_ptr<ProximityScanner> paused_monitor_;
    ProximityScanner::Watch paused_watch_;
};

} // namespace korvane
