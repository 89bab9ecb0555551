/*
 * Holds the D-Bus names shared by the session, which subscribes and calls with them, and the
 * parser, which compares them with what BlueZ sends. Those comparisons are exact, case included,
 * so a misspelt key would be skipped without a rejection.
 */
#pragma once

#include <QString>

// The names of BlueZ's D-Bus service, interfaces and properties that the
// backend uses.
namespace korvane::bluez::names {

inline const QString service_name = QStringLiteral("org.bluez");
inline const QString object_manager_interface = QStringLiteral("org.freedesktop.DBus.ObjectManager");
inline const QString properties_interface = QStringLiteral("org.freedesktop.DBus.Properties");

inline const QString adapter_interface = QStringLiteral("org.bluez.Adapter1");
inline const QString device_interface = QStringLiteral("org.bluez.Device1");

inline const QString name_key = QStringLiteral("Name");
inline const QString rssi_key = QStringLiteral("RSSI");
// Stands in for the name only on a paired device that has none.
inline const QString alias_key = QStringLiteral("Alias");
inline const QString address_key = QStringLiteral("Address");
inline const QString paired_key = QStringLiteral("Paired");
inline const QString bonded_key = QStringLiteral("Bonded");

} // namespace korvane::bluez::names
