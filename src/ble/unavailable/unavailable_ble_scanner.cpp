/*
 * Answers each scan start and discovery with the same error, and each stop with no error. The
 * completion runs before start(), stop() or discover() returns, so callers must be ready for it
 * inside their own call.
 */
#include "ble/unavailable/unavailable_ble_scanner.h"

namespace korvane {

namespace {

class UnavailableScan final : public ContinuousScan {
public:
    void start(BleCompletion done) override { done(UnavailableBleScanner::error()); }
    void stop(BleCompletion done) override { done(std::nullopt); }
};

} // namespace

BleError UnavailableBleScanner::error()
{
    return {QStringLiteral("Bluetooth LE jest niedostępny w tej wersji programu (not available)"), BleCause::unavailable};
}

std::unique_ptr<ContinuousScan> UnavailableBleScanner::create_scan(AdvertisementCallback)
{
    return std::make_unique<UnavailableScan>();
}

void UnavailableBleScanner::discover(double, std::function<void(const DiscoveryResult& result)> done)
{
    done(DiscoveryResult{error(), {}});
}

} // namespace korvane
