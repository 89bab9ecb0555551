#pragma once

#include "ble/ble_scanner.h"
#include "core/clock.h"
#include "handover/gui_queue.h"
#include "handover/worker_loop.h"
#include "monitor/proximity_scanner.h"

#include <QString>

#include <memory>
#include <vector>

namespace korvane {

// How long a calibration samples, in seconds.
constexpr double CALIBRATION_SECONDS = 5.0;

// What the window is told when the BLE scanner failed during a calibration.
inline const QString CALIBRATION_SCANNER_FAILED = QStringLiteral("Błąd skanera BLE");
// What it is told when the device was not heard at all.
inline const QString CALIBRATION_NO_SAMPLES = QStringLiteral("Zbyt słaby sygnał/Brak urządzenia");

// The threshold that a calibration derives from its samples: their mean
// truncated toward zero, minus 10 dB, clamped to the slider's range.
int calibrated_threshold(double mean);

// One calibration on the worker loop: pauses the running monitor, samples the
// target's raw RSSI for a while with a scan of its own and posts exactly one
// "calibration_done" message, whatever fails on the way. The monitor stays
// paused for the controller to resume (Controller::on_start_protection).
class CalibrationJob : public std::enable_shared_from_this<CalibrationJob> {
public:
    CalibrationJob(BleScanner& ble, Clock& clock, GuiQueue& gui_queue, QString target_name,
                   std::shared_ptr<ProximityScanner> monitor);

    void run(WorkerLoop::Finished finished);

    // The calibration scan's advertisement callback.
    void calib_detect(const Advertisement& advertisement);

private:
    void measure();
    void conclude();
    void fail(const QString& error);
    void finish(const CalibrationResult& result);

    BleScanner& ble_;
    Clock& clock_;
    GuiQueue& gui_queue_;
    const QString target_name_;
    std::shared_ptr<ProximityScanner> monitor_;
    WorkerLoop::Finished finished_;
    std::vector<int> samples_;
    std::unique_ptr<ContinuousScan> scan_;
    std::unique_ptr<SleepHandle> sleep_;
};

} // namespace korvane
