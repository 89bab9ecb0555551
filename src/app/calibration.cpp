#include "app/calibration.h"

#include "core/log.h"
#include "core/threshold.h"
#include "monitor/target_match.h"

#include <QTimer>

#include <cmath>
#include <numeric>

namespace korvane {

int calibrated_threshold(double mean)
{
    // Truncated, not floored: -63.7 gives -63, so the threshold is -73.
    return clamp_threshold(std::trunc(mean) - 10.0);
}

CalibrationJob::CalibrationJob(BleScanner& ble, Clock& clock, GuiQueue& gui_queue, QString target_name,
                               std::shared_ptr<ProximityScanner> monitor)
    : ble_(ble)
    , clock_(clock)
    , gui_queue_(gui_queue)
    , target_name_(std::move(target_name))
    , monitor_(std::move(monitor))
{
}

void CalibrationJob::run(WorkerLoop::Finished finished)
{
    finished_ = std::move(finished);
    auto self = shared_from_this();
    // The running monitor is paused, not stopped: it stays current and goes
    // on when the window hands back what it shows after the result.
    if (monitor_ && monitor_->is_running()) {
        monitor_->pause([self](const BleError& error) {
            self->monitor_.reset();
            if (error)
                self->fail(*error);
            else
                self->measure();
        });
        return;
    }
    monitor_.reset();
    measure();
}

void CalibrationJob::measure()
{
    log_line(QStringLiteral("[Core] Rozpoczynamy kalibracje dla: %1").arg(log_text(target_name_)));
    scan_ = ble_.create_scan([weak = weak_from_this()](const Advertisement& advertisement) {
        if (const auto self = weak.lock())
            self->calib_detect(advertisement);
    });
    scan_->start([self = shared_from_this()](const BleError& error) {
        if (error) {
            self->fail(*error);
            return;
        }
        self->sleep_ = self->clock_.sleep(CALIBRATION_SECONDS, [self] {
            self->scan_->stop([self](const BleError& stop_error) {
                if (stop_error)
                    self->fail(*stop_error);
                else
                    self->conclude();
            });
        });
    });
}

void CalibrationJob::calib_detect(const Advertisement& advertisement)
{
    // Raw values, every advertisement of the target counts; a device that
    // only copies the name of the paired one does not.
    if (match_target(target_name_, advertisement) == TargetMatch::target)
        samples_.push_back(advertisement.rssi);
}

void CalibrationJob::conclude()
{
    if (samples_.empty()) {
        finish({false, std::nullopt, CALIBRATION_NO_SAMPLES});
        return;
    }
    const double sum = std::accumulate(samples_.begin(), samples_.end(), 0.0);
    const double mean = sum / static_cast<double>(samples_.size());
    const int threshold = calibrated_threshold(mean);
    log_line(QStringLiteral("[Core] Kalibracja gotowa. Próbki: %1, Średnia: %2, Nowy próg: %3")
                 .arg(samples_.size())
                 .arg(one_decimal(mean))
                 .arg(threshold));
    finish({true, threshold, QString()});
}

void CalibrationJob::fail(const QString& error)
{
    log_line(QStringLiteral("Błąd kalibracji: %1").arg(log_text(error)));
    finish({false, std::nullopt, CALIBRATION_SCANNER_FAILED});
}

void CalibrationJob::finish(const CalibrationResult& result)
{
    gui_queue_.put(result);
    sleep_.reset();
    // The scan may be the one whose callback runs now; it is destroyed by a
    // later turn of the loop instead.
    if (scan_) {
        std::shared_ptr<ContinuousScan> finished_scan(std::move(scan_));
        QTimer::singleShot(0, [finished_scan] {});
    }
    if (finished_)
        std::exchange(finished_, nullptr)();
}

} // namespace korvane
