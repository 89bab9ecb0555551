#pragma once

#include <QString>

// The names of BlueZ's D-Bus interfaces and properties that the backend reads.
namespace korvane::bluez::names {

inline const QString adapter_interface = QStringLiteral("org.bluez.Adapter1");
inline const QString device_interface = QStringLiteral("org.bluez.Device1");

inline const QString name_key = QStringLiteral("Name");
inline const QString rssi_key = QStringLiteral("RSSI");

} // namespace korvane::bluez::names
