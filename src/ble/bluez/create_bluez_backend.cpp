/*
 * Makes the BlueZ scanner the process's BLE backend.
 */
#include "ble/ble_backend.h"
#include "ble/bluez/bluez_ble_scanner.h"

namespace korvane {

std::unique_ptr<BleScanner> create_ble_scanner()
{
    return std::make_unique<bluez::BluezBleScanner>();
}

} // namespace korvane
