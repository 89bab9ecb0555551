#pragma once

#include "ble/ble_scanner.h"

#include <memory>

namespace korvane::bluez {

class Session;
struct SessionHandle;

// The Linux BLE backend: a client of BlueZ over its D-Bus API on the system
// bus. It may be created on any thread; it connects to D-Bus on first use,
// on the thread of that use (the worker loop), and every later call and
// callback belongs there. Scans and discoveries share one BlueZ discovery.
class BluezBleScanner final : public BleScanner {
public:
    BluezBleScanner();
    ~BluezBleScanner() override;
    BluezBleScanner(const BluezBleScanner&) = delete;
    BluezBleScanner& operator=(const BluezBleScanner&) = delete;

    std::unique_ptr<ContinuousScan> create_scan(AdvertisementCallback on_advertisement) override;
    void discover(double seconds, std::function<void(const DiscoveryResult& result)> done) override;
    void set_scanning_observer(ScanningObserver observer) override;

private:
    Session& session();

    std::shared_ptr<SessionHandle> handle_;
    ScanningObserver observer_;
};

} // namespace korvane::bluez
