#pragma once

#include <QString>

namespace korvane {

// What a BLE radio can report. Every backend checks the readings and names
// that reach it from outside against these before it builds an
// Advertisement: a value outside them did not come from a radio, and
// treating it as one could keep a device "near" forever.

// An advertisement's RSSI in dBm: -127 to +20, the range of the HCI LE
// advertising reports (127 there means "not available").
inline constexpr int min_rssi_dbm = -127;
inline constexpr int max_rssi_dbm = 20;

constexpr bool is_ble_rssi(int dbm)
{
    return dbm >= min_rssi_dbm && dbm <= max_rssi_dbm;
}

// A device name is at most 248 bytes of UTF-8 (the GAP Device Name).
inline constexpr qsizetype max_name_bytes = 248;

// A longer name is no real BLE name. Backends drop it rather than cut it
// short: a shortened name could equal the name of the device being watched.
inline bool is_ble_name(const QString& name)
{
    // Each UTF-16 unit takes at least one byte of UTF-8, so a long text is
    // turned down without converting it.
    return name.size() <= max_name_bytes && name.toUtf8().size() <= max_name_bytes;
}

} // namespace korvane
