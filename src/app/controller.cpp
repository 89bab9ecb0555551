#include "app/controller.h"

#include "app/calibration.h"
#include "app/discovery.h"
#include "core/log.h"
#include "settings/settings.h"

#include <QThread>

namespace korvane {

Controller::Controller(GuiQueue& gui_queue, Services services)
    : gui_queue_(gui_queue)
    , services_(std::move(services))
    , retry_(services_.clock, [this] { return device_away(); },
             [this] {
                 lock(QStringLiteral(
                     "[Core] Ponowna próba blokady: urządzenia nadal nie ma, a ekran nie jest zablokowany."));
             })
    , pause_(services_.clock, [this] { _resume(true); })
{
    // Before the worker loop starts, so before the backend is first used.
    services_.ble.set_scanning_observer([this](const ScanningNotice& notice) { on_scanning_notice(notice); });
}

Controller::~Controller()
{
    scanner_.store(nullptr);
    async_loop_.request_stop();
    async_loop_.wait(-1);
    // The lock was dropped as the worker thread finished; taking the mutex
    // it was dropped under orders that before what is destroyed here.
    { const std::lock_guard ended(locker_mutex_); }
    services_.ble.set_scanning_observer({});
}

bool Controller::run_coroutine(WorkerLoop::Operation operation)
{
    return async_loop_.submit(std::move(operation));
}

void Controller::on_start_protection(const QString& target_name, int threshold, double timeout)
{
    on_start_protection(QStringList{target_name}, threshold, timeout);
}

void Controller::on_start_protection(const QStringList& targets, int threshold, double timeout)
{
    const ProximityScanner::Watch watch(targets, threshold, timeout);
    // A failed save is logged and does not stop protection from starting.
    save_config({watch.targets.value(0), threshold, timeout, watch.targets});
    watch_ = watch;
    // A start ends the user's pause: protection runs with what it was given.
    run_coroutine([this](WorkerLoop::Finished finished) {
        _drop_pause();
        finished();
    });

    // After a calibration the window hands back what it now shows: the
    // monitor the calibration paused goes on with that.
    if (const auto current = scanner_.load(); current && current->claim_pause()) {
        submit_resume(current, watch);
        return;
    }

    auto monitor = make_monitor(watch.targets, threshold, timeout);
    monitor->set_on_rssi_update([this](double smoothed, int current) { on_rssi_update_gui(smoothed, current); });
    monitor->set_on_followed([this](const ProximityScanner::FollowedNotice& notice) {
        gui_queue_.put(FollowedDevice{notice.target, notice.sender.address, notice.sender.paired, notice.changed});
    });
    if (auto previous = scanner_.exchange(monitor))
        submit_stop(previous);
    submit_start(monitor);
}

void Controller::on_stop_protection()
{
    // One exchange, so two stops at once submit a single stop.
    if (auto monitor = scanner_.exchange(nullptr)) {
        submit_stop(monitor);
        // A stop ends the pause with it; the next start runs unpaused.
        run_coroutine([this](WorkerLoop::Finished finished) {
            _drop_pause();
            finished();
        });
    }
}

void Controller::on_pause_protection(std::optional<double> seconds)
{
    run_coroutine([this, seconds, watch = watch_](WorkerLoop::Finished finished) {
        _pause(seconds, watch);
        finished();
    });
}

void Controller::on_resume_protection()
{
    run_coroutine([this](WorkerLoop::Finished finished) {
        _resume(false);
        finished();
    });
}

void Controller::_pause(std::optional<double> seconds, const ProximityScanner::Watch& watch)
{
    const auto monitor = scanner_.load();
    if (pause_.is_active() && monitor == paused_monitor_) {
        // Asked twice: the pause that is on stays as it is.
        return;
    }
    // Only a monitor that runs can be paused: not one that failed to start,
    // nor one a calibration holds.
    if (!monitor || !monitor->is_running() || monitor->is_paused()) {
        log_line(QStringLiteral("[Core] Nie wstrzymano ochrony: monitor nie działa."));
        gui_queue_.put(PauseState{PauseState::Kind::refused, std::nullopt});
        return;
    }
    // No lock while paused: a retry that is due is dropped with its run.
    retry_.cancel();
    paused_monitor_ = monitor;
    paused_watch_ = watch;
    const auto until = pause_.begin(seconds);
    monitor->pause([monitor](const BleError& error) {
        if (error)
            log_line(QStringLiteral("[Core] Błąd zatrzymania skanera BLE: %1").arg(log_text(*error)));
    });
    if (until)
        log_line(QStringLiteral("[Core] Ochrona wstrzymana do %1 (na %2 min).")
                     .arg(until->toString(QStringLiteral("HH:mm")))
                     .arg(qRound(*seconds / 60)));
    else
        log_line(QStringLiteral("[Core] Ochrona wstrzymana do odwołania."));
    gui_queue_.put(PauseState{PauseState::Kind::paused, until});
}

void Controller::_resume(bool pause_ran_out)
{
    // A pause that ran out has ended already; a resume asked for finds the
    // pause on, or nothing to do.
    if (!pause_ran_out && !pause_.is_active())
        return;
    pause_.end();
    auto monitor = std::move(paused_monitor_);
    paused_monitor_.reset();
    // Only the monitor still current goes on, and only once: a start that
    // came in between has claimed it already.
    if (!monitor || scanner_.load() != monitor || !monitor->claim_pause())
        return;
    log_line(pause_ran_out ? QStringLiteral("[Core] Koniec przerwy: ochrona wznowiona.")
                           : QStringLiteral("[Core] Ochrona wznowiona przez użytkownika."));
    gui_queue_.put(PauseState{PauseState::Kind::resumed, std::nullopt});
    // As fresh as a new monitor: smoothing, the weak period and the
    // watchdog start over.
    monitor->resume(paused_watch_, [this, monitor](const BleError& error) { on_monitor_started(monitor, error); });
}

void Controller::_drop_pause()
{
    if (!pause_.is_active())
        return;
    pause_.end();
    paused_monitor_.reset();
    log_line(QStringLiteral("[Core] Przerwa w ochronie zakończona."));
}

bool Controller::shut_down(const std::function<void()>& end_commands, int bound_ms)
{
    on_stop_protection();
    async_loop_.request_stop();
    end_commands();
    return async_loop_.wait(bound_ms);
}

void Controller::on_scan_requested()
{
    run_coroutine([this](WorkerLoop::Finished finished) { _scan(std::move(finished)); });
}

void Controller::_scan(WorkerLoop::Finished finished)
{
    services_.ble.discover(DISCOVERY_SECONDS, [this, finished](const DiscoveryResult& result) {
        // Exactly one answer, so the window's scan button always comes back.
        if (result.error) {
            log_line(QStringLiteral("Scan error: %1").arg(log_text(*result.error)));
            // Not an empty list: that would read as "nothing nearby".
            gui_queue_.put(ScanFailed{result.error});
        } else {
            gui_queue_.put(DeviceList{device_names(result.names)});
        }
        finished();
    });
}

void Controller::on_start_calibration(const QString& target_name)
{
    run_coroutine([this, target_name](WorkerLoop::Finished finished) {
        _run_calibration(target_name, std::move(finished));
    });
}

void Controller::_run_calibration(const QString& target_name, WorkerLoop::Finished finished)
{
    // The current monitor is read when the job runs, not when it was asked for.
    auto job = std::make_shared<CalibrationJob>(services_.ble, services_.clock, gui_queue_, target_name,
                                                scanner_.load());
    job->run(std::move(finished));
}

void Controller::on_lock_triggered(const QString& reason)
{
    lock(QStringLiteral("[Core] Blokada natywna z powodu: %1").arg(reason));
}

void Controller::on_dead_loop_triggered(const QString& reason)
{
    lock(QStringLiteral("[Core] DEAD LOOP (lock) z powodu: %1").arg(reason));
}

void Controller::on_rssi_update_gui(double smoothed, int current)
{
    gui_queue_.put(LiveStatus{smoothed, current, false});
    // The device is back: its absence's run of retries ends, and the next
    // absence starts its own from the shortest pause.
    retry_.device_heard();
}

void Controller::on_scanning_notice(const ScanningNotice& notice)
{
    // The backend has logged it.
    if (notice.kind != ScanningNotice::Kind::lost)
        return;
    // The window shows it only while protection runs; a discovery or a
    // calibration finds out from its own result.
    const auto monitor = scanner_.load();
    if (monitor && monitor->is_running())
        gui_queue_.put(ScannerError{BleError(notice.message, notice.cause)});
}

void Controller::lock(const QString& line)
{
    // A reason that was under way when the pause began locks nothing.
    if (pause_.is_active()) {
        log_line(QStringLiteral("[Core] Ochrona wstrzymana: żądanie blokady pominięte."));
        return;
    }
    log_line(line);
    // The lock runs on while monitoring goes on; its outcome comes later.
    const auto request = session_lock().lock([this](LockOutcome outcome) { on_lock_outcome(outcome); });
    if (request == SessionLock::Request::merged)
        log_line(QStringLiteral("[Core] Poprzednia blokada jeszcze trwa; to żądanie do niej dołącza."));
}

void Controller::on_lock_outcome(LockOutcome outcome)
{
    // The window says "locked" only for a lock that holds; the lock logs
    // its own outcome.
    switch (outcome) {
    case LockOutcome::verified:
        retry_.lock_held();
        gui_queue_.put(LiveStatus{0, 0, true});
        return;
    case LockOutcome::failed:
        gui_queue_.put(LockFailed{});
        break;
    case LockOutcome::unverifiable:
        gui_queue_.put(LockUnconfirmed{});
        break;
    }
    if (const auto pause = retry_.lock_not_taken())
        log_line(QStringLiteral("[Core] Ekran nie jest potwierdzony jako zablokowany; ponowię blokadę za %1 s.")
                     .arg(shortest_decimal(*pause)));
}

bool Controller::device_away() const
{
    const auto monitor = scanner_.load();
    return monitor && monitor->is_away();
}

SessionLock& Controller::session_lock()
{
    if (!locker_) {
        locker_ = services_.make_lock();
        // Its commands and calls belong to the worker thread, so it ends
        // there, as the thread finishes.
        if (async_loop_.is_loop_thread())
            QObject::connect(QThread::currentThread(), &QThread::finished, [this] {
                const std::lock_guard ending(locker_mutex_);
                // A pending retry's timer too belongs to this thread, as
                // does the pause's.
                retry_.drop_pending();
                pause_.end();
                paused_monitor_.reset();
                locker_.reset();
            });
    }
    return *locker_;
}

std::shared_ptr<ProximityScanner> Controller::make_monitor(const QStringList& targets, int threshold, double timeout)
{
    auto* monitor = new ProximityScanner(
        services_.ble, services_.clock, targets, threshold, timeout,
        [this](const QString& reason) { on_lock_triggered(reason); },
        [this](const QString& reason) { on_dead_loop_triggered(reason); });
    // A monitor's scan and watchdog belong to the worker thread, so the last
    // owner, on whatever thread, hands the monitor back to the loop to die.
    return std::shared_ptr<ProximityScanner>(monitor, [this](ProximityScanner* dead) {
        async_loop_.dispose([dead] { delete dead; });
    });
}

void Controller::submit_start(const std::shared_ptr<ProximityScanner>& monitor)
{
    run_coroutine([this, monitor](WorkerLoop::Finished finished) {
        // Not at the first lock, where it would delay the lock command.
        session_lock().prepare();
        monitor->start([this, monitor, finished](const BleError& error) {
            on_monitor_started(monitor, error);
            finished();
        });
    });
}

void Controller::submit_resume(const std::shared_ptr<ProximityScanner>& monitor, ProximityScanner::Watch watch)
{
    run_coroutine([this, monitor, watch = std::move(watch)](WorkerLoop::Finished finished) mutable {
        session_lock().prepare();
        monitor->resume(std::move(watch), [this, monitor, finished](const BleError& error) {
            on_monitor_started(monitor, error);
            finished();
        });
    });
}

void Controller::on_monitor_started(const std::shared_ptr<ProximityScanner>& monitor, const BleError& error)
{
    if (!error)
        return;
    log_line(QStringLiteral("[Core] Błąd skanera BLE: %1").arg(log_text(*error)));
    // The failed monitor stays current so that a stop still works; the
    // window hears of it only while it is the one shown.
    if (scanner_.load() == monitor)
        gui_queue_.put(ScannerError{error});
}

void Controller::submit_stop(const std::shared_ptr<ProximityScanner>& monitor)
{
    run_coroutine([monitor](WorkerLoop::Finished finished) {
        monitor->stop([monitor, finished](const BleError& error) {
            if (error)
                log_line(QStringLiteral("[Core] Błąd zatrzymania skanera BLE: %1").arg(log_text(*error)));
            finished();
        });
    });
}

} // namespace korvane
