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
};

} // namespace korvane
