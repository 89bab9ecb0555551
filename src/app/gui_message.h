#pragma once

#include "ble/ble_scanner.h"

#include <QString>
#include <QStringList>

#include <optional>
#include <variant>

namespace korvane {

// The argument of "update_live_status".
struct LiveStatus {
    double smoothed = 0.0;
    int current = 0;
    bool locked = false;

    bool operator==(const LiveStatus&) const = default;
};

// The argument of "calibration_done".
struct CalibrationResult {
    bool success = false;
    std::optional<int> new_threshold;
    QString text;

    bool operator==(const CalibrationResult&) const = default;
};

// A message for the GUI thread: a kind and the argument that kind carries.
struct GuiMessage {
    using Argument = std::variant<std::monostate, QStringList, LiveStatus, CalibrationResult, BleError>;

    QString kind;
    Argument argument;

    static inline const QString deiconify_kind = QStringLiteral("deiconify");
    static inline const QString update_devices_kind = QStringLiteral("update_devices");
    // A discovery failed; the argument is its error. The device list stays.
    static inline const QString scan_failed_kind = QStringLiteral("scan_failed");
    static inline const QString update_live_status_kind = QStringLiteral("update_live_status");
    static inline const QString toggle_protection_kind = QStringLiteral("toggle_protection");
    static inline const QString calibration_done_kind = QStringLiteral("calibration_done");
    static inline const QString force_close_kind = QStringLiteral("force_close");
    // The BLE scan of the running protection failed or was lost; the argument
    // is the error.
    static inline const QString scanner_error_kind = QStringLiteral("scanner_error");
    // A lock was tried and the session is known to be still unlocked.
    static inline const QString lock_failed_kind = QStringLiteral("lock_failed");

    static GuiMessage deiconify() { return {deiconify_kind, {}}; }
    static GuiMessage update_devices(QStringList names) { return {update_devices_kind, std::move(names)}; }
    static GuiMessage scan_failed(BleError error) { return {scan_failed_kind, std::move(error)}; }
    static GuiMessage update_live_status(double smoothed, int current, bool locked)
    {
        return {update_live_status_kind, LiveStatus{smoothed, current, locked}};
    }
    static GuiMessage toggle_protection() { return {toggle_protection_kind, {}}; }
    static GuiMessage calibration_done(CalibrationResult result) { return {calibration_done_kind, std::move(result)}; }
    static GuiMessage force_close() { return {force_close_kind, {}}; }
    static GuiMessage scanner_error(BleError error) { return {scanner_error_kind, std::move(error)}; }
    static GuiMessage lock_failed() { return {lock_failed_kind, {}}; }

    bool operator==(const GuiMessage&) const = default;
};

} // namespace korvane
