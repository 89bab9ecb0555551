#pragma once

#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace korvane {

// The outcome of an asynchronous BLE step: no value on success, otherwise a
// message that may be shown to the user.
using BleError = std::optional<QString>;
using BleCompletion = std::function<void(const BleError& error)>;

// One received advertisement: the advertised local name, if the device sent
// one, and the signal strength in dBm.
struct Advertisement {
    std::optional<QString> name;
    int rssi = 0;
};

using AdvertisementCallback = std::function<void(const Advertisement& advertisement)>;

// A continuous scan. Advertisements reach the callback given at creation, on
// the worker loop, from a successful start until stop. Destroying the scan
// stops it without waiting.
class ContinuousScan {
public:
    virtual ~ContinuousScan() = default;
    virtual void start(BleCompletion done) = 0;
    virtual void stop(BleCompletion done) = 0;
};

// A change of scanning that no call asked for: the backend lost the scanning
// that its running scans rely on (the Bluetooth service or adapter went away
// or was switched off, or discovery was stopped from outside), or it has
// brought scanning back by itself.
struct ScanningNotice {
    enum class Kind { lost, restored };
    Kind kind = Kind::lost;
    QString message; // what happened, in Polish; may be shown to the user
};

using ScanningObserver = std::function<void(const ScanningNotice& notice)>;

struct DiscoveryResult {
    BleError error;
    QList<std::optional<QString>> names; // one entry per device seen
};

// The BLE platform layer. Every call and every callback happens on the
// worker loop.
class BleScanner {
public:
    virtual ~BleScanner() = default;

    virtual std::unique_ptr<ContinuousScan> create_scan(AdvertisementCallback on_advertisement) = 0;

    // One-shot discovery: the devices seen within `seconds`.
    virtual void discover(double seconds, std::function<void(const DiscoveryResult& result)> done) = 0;

    // The observer of scanning lost and back, called on the worker loop. Set
    // it before the worker loop first uses the backend. A backend that never
    // loses its scanning ignores it.
    virtual void set_scanning_observer(ScanningObserver observer) { static_cast<void>(observer); }
};

} // namespace korvane
