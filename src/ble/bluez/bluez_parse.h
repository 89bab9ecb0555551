#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <optional>

class QDBusMessage;

namespace korvane::bluez {

// Reading what BlueZ sends. Whoever owns org.bluez may send anything, so
// each function checks the D-Bus signature of the message, and of each
// argument, before it reads a value, and keeps a property only when its
// value has the type that BlueZ documents (Name "s", RSSI "n", Powered and
// Discovering, Paired and Bonded "b", Alias and Address "s"): a value of
// another type is left out, never converted.
// RSSI values and names that no radio reports are left out too (ble_limits.h),
// and so are addresses not written as six hexadecimal bytes.
// Each thing left out is described in the Rejections, for the log.

// Something that was left out.
struct Rejection {
    enum class Kind {
        message,    // a signal of an unexpected type, ignored as a whole
        reply,      // a reply of an unexpected type, ignored as a whole
        value,      // a property value of an unexpected type
        rssi_range, // an RSSI outside what a radio reports
        long_name,  // a name longer than a BLE name can be
        address,    // an address that is no Bluetooth address
    };
    Kind kind = Kind::message;
    QString source; // "InterfacesAdded", "GetAll", "Device1.RSSI", ...
    QString detail; // the D-Bus signature received, or the value
};
using Rejections = QList<Rejection>;

// The properties of org.bluez.Adapter1 that the session follows.
struct AdapterProperties {
    std::optional<bool> powered;
    std::optional<bool> discovering;
};

// The properties of org.bluez.Device1 that the session follows.
struct DeviceProperties {
    std::optional<QString> name;
    std::optional<QString> alias;
    std::optional<QString> address;
    std::optional<bool> paired;
    std::optional<bool> bonded;
    std::optional<int> rssi;
    bool rssi_rejected = false;    // an RSSI came and was left out
    bool advertising_data = false; // ManufacturerData or ServiceData came
};

// One object of InterfacesAdded or GetManagedObjects.
struct ObjectInterfaces {
    QString path;
    std::optional<AdapterProperties> adapter; // it has org.bluez.Adapter1
    std::optional<DeviceProperties> device;   // it has org.bluez.Device1
};

struct RemovedInterfaces {
    QString path;
    bool adapter = false;
    bool device = false;
};

struct ChangedProperties {
    enum class Interface { adapter, device, other };
    Interface interface = Interface::other;
    AdapterProperties adapter; // for Interface::adapter
    DeviceProperties device;   // for Interface::device
    QStringList invalidated;
};

// The signals of org.freedesktop.DBus.ObjectManager and .Properties.
std::optional<ObjectInterfaces> parse_interfaces_added(const QDBusMessage& message, Rejections& rejected);
std::optional<RemovedInterfaces> parse_interfaces_removed(const QDBusMessage& message, Rejections& rejected);
std::optional<ChangedProperties> parse_properties_changed(const QDBusMessage& message, Rejections& rejected);

// The reply of ObjectManager.GetManagedObjects.
std::optional<QList<ObjectInterfaces>> parse_managed_objects(const QDBusMessage& reply, Rejections& rejected);
// The reply of Properties.GetAll for org.bluez.Device1.
std::optional<DeviceProperties> parse_device_properties(const QDBusMessage& reply, Rejections& rejected);

// The D-Bus signature of one value as QtDBus hands it over: "n" for a
// qint16, "a{sv}" for a dictionary still to be read, "" if it has none.
QString signature_of(const QVariant& value);

} // namespace korvane::bluez
