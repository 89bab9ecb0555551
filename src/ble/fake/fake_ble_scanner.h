#pragma once

#include "ble/ble_scanner.h"

#include <QMutex>
#include <QStringList>

#include <vector>

namespace korvane {

class FakeScan;

// A scriptable, in-process BLE backend for tests. Tests say how starts,
// stops and discoveries end, deliver advertisements by hand and read back the
// calls that were made. The event log and the count of running scans may be
// read from any thread; every other call belongs on the thread that plays the
// worker loop.
class FakeBleScanner final : public BleScanner {
public:
    FakeBleScanner() = default;
    ~FakeBleScanner() override;

    std::unique_ptr<ContinuousScan> create_scan(AdvertisementCallback on_advertisement) override;
    void discover(double seconds, std::function<void(const DiscoveryResult& result)> done) override;

    // Script: how the next starts and stops end.
    void set_start_error(const BleError& error);
    void set_stop_error(const BleError& error);
    // While held, starts wait until release_starts() completes them.
    void set_hold_starts(bool hold);
    void release_starts();
    void set_discovery_result(const DiscoveryResult& result);

    // Delivers one advertisement to every scan that has started and not stopped.
    void advertise(const std::optional<QString>& name, int rssi);
    // The same, with whatever the advertisement tells of its sender.
    void advertise(const Advertisement& advertisement);

    // "create N", "start N", "stop N", "discover S" in call order; N counts scans from 1.
    QStringList events() const;
    int running_scans() const;

private:
    friend class FakeScan;
    void forget(FakeScan* scan);

    mutable QMutex mutex_;
    QStringList events_;
    std::vector<FakeScan*> scans_;
    int created_ = 0;
    BleError start_error_;
    BleError stop_error_;
    bool hold_starts_ = false;
    std::vector<std::pair<FakeScan*, BleCompletion>> held_starts_;
    DiscoveryResult discovery_result_;
};

class FakeScan final : public ContinuousScan {
public:
    FakeScan(FakeBleScanner& owner, int id, AdvertisementCallback callback);
    ~FakeScan() override;

    void start(BleCompletion done) override;
    void stop(BleCompletion done) override;

private:
    friend class FakeBleScanner;
    FakeBleScanner* owner_;
    int id_;
    AdvertisementCallback callback_;
    // Under owner_->mutex_: tests count running scans from their own thread.
    bool running_ = false;
    bool stop_requested_ = false;
};

} // namespace korvane
