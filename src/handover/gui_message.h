#pragma once

#include "ble/ble_scanner.h"

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <optional>
#include <variant>

namespace korvane {

// The messages that the worker loop sends the window, one type each. The
// window's parts on the GUI thread (the tray, later copies' show requests)
// call the window themselves and send nothing here.

// The names a discovery found.
struct DeviceList {
    QStringList names;

    bool operator==(const DeviceList&) const = default;
};

// A discovery failed; the device list stays.
struct ScanFailed {
    BleError error;

    bool operator==(const ScanFailed&) const = default;
};

// The device's signal, or the session just locked.
struct LiveStatus {
    double smoothed = 0.0;
    int current = 0;
    bool locked = false;

    bool operator==(const LiveStatus&) const = default;
};

// The end of a calibration.
struct CalibrationResult {
    bool success = false;
    std::optional<int> new_threshold;
    QString text;

    bool operator==(const CalibrationResult&) const = default;
};

// The BLE scan of the running protection failed or was lost.
struct ScannerError {
    BleError error;

    bool operator==(const ScannerError&) const = default;
};

// Which sender a followed device is heard from: the first time in a run,
// or a change of sender (not a new private address of a paired device,
// whose identity address stays).
struct FollowedDevice {
    QString target;
    QString address; // empty when the backend cannot tell
    bool paired = false;
    bool changed = false;

    bool operator==(const FollowedDevice&) const = default;
};

// A lock was tried and the session is known to be still unlocked.
struct LockFailed {
    bool operator==(const LockFailed&) const = default;
};

// A lock was asked for, but nothing confirmed that it took.
struct LockUnconfirmed {
    bool operator==(const LockUnconfirmed&) const = default;
};

// Protection was paused (until `until` on the wall clock, or until the user
// resumes it when unset), resumed, or a pause was refused because no
// monitor was running to pause.
struct PauseState {
    enum class Kind { paused, resumed, refused };
    Kind kind = Kind::resumed;
    std::optional<QDateTime> until;

    bool operator==(const PauseState&) const = default;
};

// A message for the GUI thread. Whoever handles it visits every type: one
// added here does not compile until the window handles it.
using GuiMessage = std::variant<DeviceList, ScanFailed, LiveStatus, CalibrationResult, ScannerError, LockFailed,
                                LockUnconfirmed, PauseState, FollowedDevice>;

} // namespace korvane
