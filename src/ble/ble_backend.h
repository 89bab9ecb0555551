#pragma once

#include "ble/ble_scanner.h"

#include <memory>

namespace korvane {

// The BLE backend of this build, chosen when the program is configured.
std::unique_ptr<BleScanner> create_ble_scanner();

} // namespace korvane
