#pragma once

#include "ble/ble_scanner.h"

#include <QByteArray>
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

// The argument of "deiconify": the launcher's token that lets the window
// take the focus on Wayland, or nothing.
struct ActivationToken {
    QByteArray value;

    bool operator==(const ActivationToken&) const = default;
};

// A message for the GUI thread: a kind and the argument that kind carries.
struct GuiMessage {
    using Argument = std::variant<std::monostate, QStringList, LiveStatus, CalibrationResult, BleError, ActivationToken>;

    enum class Kind {
        deiconify,
        update_devices,
        // A discovery failed; the argument is its error. The device list stays.
        scan_failed,
        update_live_status,
        toggle_protection,
        calibration_done,
        force_close,
        // The BLE scan of the running protection failed or was lost; the
        // argument is the error.
        scanner_error,
        // A lock was tried and the session is known to be still unlocked.
        lock_failed,
        // A lock was asked for, but nothing confirmed that it took.
        lock_unconfirmed,
    };

    Kind kind = Kind::deiconify;
    Argument argument;

    static GuiMessage deiconify(QByteArray activation_token = {})
    {
        return {Kind::deiconify, ActivationToken{std::move(activation_token)}};
    }
    static GuiMessage update_devices(QStringList names) { return {Kind::update_devices, std::move(names)}; }
    static GuiMessage scan_failed(BleError error) { return {Kind::scan_failed, std::move(error)}; }
    static GuiMessage update_live_status(double smoothed, int current, bool locked)
    {
        return {Kind::update_live_status, LiveStatus{smoothed, current, locked}};
    }
    static GuiMessage toggle_protection() { return {Kind::toggle_protection, {}}; }
    static GuiMessage calibration_done(CalibrationResult result) { return {Kind::calibration_done, std::move(result)}; }
    static GuiMessage force_close() { return {Kind::force_close, {}}; }
    static GuiMessage scanner_error(BleError error) { return {Kind::scanner_error, std::move(error)}; }
    static GuiMessage lock_failed() { return {Kind::lock_failed, {}}; }
    static GuiMessage lock_unconfirmed() { return {Kind::lock_unconfirmed, {}}; }

    bool operator==(const GuiMessage&) const = default;
};

} // namespace korvane
