#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace korvane {

// Why Bluetooth could not serve, as far as a backend can tell. The window
// words each cause briefly and says what to do; the message says the rest.
enum class BleCause {
    other,            // none of these: only the message tells
    unavailable,      // this build has no Bluetooth LE support
    unsupported,      // the system or the adapter cannot search for BLE devices
    no_system_bus,    // the D-Bus system bus cannot be reached
    no_service,       // the Bluetooth service is not running
    no_adapter,       // there is no Bluetooth adapter
    powered_off,      // the adapter is switched off
    no_permission,    // the program may not use Bluetooth
    location_off,     // the system's location services are off
    interrupted,      // the search for devices ended without being asked to
};

// The outcome of an asynchronous BLE step: no value on success, otherwise a
// message for the log and its cause. Used like an optional message: tested
// for truth, `*error` is the message.
class BleError {
public:
    BleError() = default;
    BleError(std::nullopt_t) {}
    // A failure; a message alone has no known cause.
    BleError(QString message, BleCause cause = BleCause::other) : message_(std::move(message)), cause_(cause) {}

    bool has_value() const { return message_.has_value(); }
    explicit operator bool() const { return has_value(); }
    const QString& operator*() const { return *message_; }
    const QString* operator->() const { return &*message_; }
    QString value_or(const QString& fallback) const { return message_.value_or(fallback); }
    BleCause cause() const { return cause_; }

    bool operator==(const BleError&) const = default;

private:
    std::optional<QString> message_;
    BleCause cause_ = BleCause::other;
};
using BleCompletion = std::function<void(const BleError& error)>;

// One received advertisement: the advertised local name, if the device sent
// one, and the signal strength in dBm. A backend that knows the system's
// pairings (BlueZ) also tells who sent it; the others leave that empty, so
// that only the name tells devices apart.
struct Advertisement {
    Advertisement() = default;
    Advertisement(std::optional<QString> advertised_name, int dbm) : name(std::move(advertised_name)), rssi(dbm) {}

    std::optional<QString> name;
    int rssi = 0;
    // The sender's address, for the log; empty when the backend cannot tell.
    QString address;
    // The sender is paired (or bonded) with this computer.
    bool paired = false;
    // For a paired sender: the name the system shows for it, if it has one.
    std::optional<QString> alias;
    // Another device, paired with this computer, goes by `name` (as its
    // name or its alias).
    bool name_of_paired = false;

    // The name to list the sender by: what it advertised, or for a paired
    // device that advertises none, the name the system shows for it.
    std::optional<QString> listed_name() const { return (name || !paired) ? name : alias; }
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
    QString message; // what happened, in Polish, for the log
    BleCause cause = BleCause::other; // why it was lost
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

    // A continuous scan for the devices that go by one of `names`. A backend
    // may leave out what cannot come from them (BlueZ does, when each name
    // is that of a paired device: then no other device wakes the program);
    // the rest is delivered as by create_scan, so the caller still matches
    // every advertisement itself.
    virtual std::unique_ptr<ContinuousScan> create_scan_for(const QStringList& names,
                                                            AdvertisementCallback on_advertisement)
    {
        static_cast<void>(names);
        return create_scan(std::move(on_advertisement));
    }

    // One-shot discovery: the devices seen within `seconds`.
    virtual void discover(double seconds, std::function<void(const DiscoveryResult& result)> done) = 0;

    // The observer of scanning lost and back, called on the worker loop. Set
    // it before the worker loop first uses the backend. A backend that never
    // loses its scanning ignores it.
    virtual void set_scanning_observer(ScanningObserver observer) { static_cast<void>(observer); }
};

} // namespace korvane
