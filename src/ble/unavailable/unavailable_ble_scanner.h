#pragma once

#include "ble/ble_scanner.h"

namespace korvane {

// The backend of a build that has no Bluetooth LE support: every scan and
// discovery fails at once with a message saying so.
class UnavailableBleScanner final : public BleScanner {
public:
    std::unique_ptr<ContinuousScan> create_scan(AdvertisementCallback on_advertisement) override;
    void discover(double seconds, std::function<void(const DiscoveryResult& result)> done) override;

    // The failure of every start and discovery.
    static BleError error();
};

} // namespace korvane
