/*
 * Makes the Qt Bluetooth scanner the process's BLE backend.
 */
#include "ble/ble_backend.h"
#include "ble/qt/qt_ble_scanner.h"

namespace korvane {

std::unique_ptr<BleScanner> create_ble_scanner()
{
    return std::make_unique<qtble::QtBleScanner>();
}

} // namespace korvane
