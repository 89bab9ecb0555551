#pragma once

#include "ble/ble_scanner.h"
#include "ble/bluez/bluez_parse.h"

#include <QString>

class QDBusError;

namespace korvane::bluez {

// The texts of the BlueZ backend, in Polish since they can reach the window.
// Each failure names its own cause, so that the user can tell them apart.
namespace messages {

// Starting a scan or a discovery failed.
QString no_system_bus(const QString& detail);
QString no_service();
QString no_adapter();
QString powered_off(const QString& adapter);
QString bluez_error(const QString& method, const QDBusError& error);
// What a refusal of BlueZ or of the bus means for the user, by its name.
BleCause cause_of(const QDBusError& error);
// BlueZ answered with data of a type that its API does not have.
QString unexpected_reply(const QString& method, const QString& signature);

// Scanning that running scans rely on was lost, or is back.
QString lost_service();
QString lost_adapter_removed(const QString& adapter);
QString lost_powered_off(const QString& adapter);
QString lost_discovery_stopped(const QString& adapter);
QString restored(const QString& adapter);
// Discovery went over to the adapter that sorts first.
QString moved(const QString& from, const QString& to);

// What was left out of a message from BlueZ; printed once per kind.
QString ignored(const Rejection& rejection);

// The short name of an adapter for the texts: "hci0" for /org/bluez/hci0.
QString adapter_name(const QString& adapter_path);

} // namespace messages

} // namespace korvane::bluez
