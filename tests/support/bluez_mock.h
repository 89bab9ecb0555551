#pragma once

#include "support/dbus_mock_template.h"

#include <QByteArray>
#include <QDBusConnection>
#include <QMap>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariant>
#include <QVariantList>

#include <memory>

namespace korvane::test {

// A private D-Bus daemon of type system (PrivateBus) that becomes this
// process's system bus through DBUS_SYSTEM_BUS_ADDRESS.
//
// libdbus reads the system bus address once per process, so a test program
// starts one bus before its first D-Bus connection and keeps it to the end.
// The daemon ends with this object.
class PrivateSystemBus {
public:
    PrivateSystemBus();
    ~PrivateSystemBus();
    PrivateSystemBus(const PrivateSystemBus&) = delete;
    PrivateSystemBus& operator=(const PrivateSystemBus&) = delete;

    bool ok() const { return bus_.ok(); }
    QString error() const { return bus_.error(); }
    QString address() const { return bus_.address(); }
    // The bus daemon's process, for a test that ends it from outside.
    qint64 process_id() const { return bus_.process_id(); }

private:
    PrivateBus bus_{PrivateBus::Type::system};
    QByteArray previous_address_;
    bool had_previous_address_ = false;
};

// One method call that the mock logged.
struct MockCall {
    QString method;
    QVariantList arguments; // container arguments as QDBusArgument
};

// python3-dbusmock's "bluez5" template as org.bluez on the private system
// bus, run by Debian's /usr/bin/python3, with the calls that drive it. Every
// call blocks until the mock has answered; a failed call returns false (or
// an empty value), prints why and keeps the reason in last_error().
//
// The mock sends nothing by itself: devices are heard only when a test sets
// their properties.
class BluezMock {
public:
    static constexpr const char* device_interface = "org.bluez.Device1";
    static constexpr const char* adapter_interface = "org.bluez.Adapter1";

    BluezMock();
    // Ends the mock if it runs.
    ~BluezMock();
    BluezMock(const BluezMock&) = delete;
    BluezMock& operator=(const BluezMock&) = delete;

    // Starts the mock and waits until it answers as org.bluez.
    bool start();
    // Ends it and waits until org.bluez has left the bus (bluetoothd stopped).
    bool stop();
    bool running() const { return process_ && process_->state() != QProcess::NotRunning; }
    qint64 process_id() const { return process_ ? process_->processId() : 0; }

    // Adds an adapter ("hci0") and returns its path.
    QString add_adapter(const QString& name = QStringLiteral("hci0"));
    // Removes the adapter object only; its device objects stay behind.
    bool remove_adapter(const QString& name = QStringLiteral("hci0"));
    // A device with Name and Alias `name` and RSSI -79, announced with
    // InterfacesAdded; returns its path.
    QString add_device(const QString& adapter, const QString& address, const QString& name);
    // A device object with exactly these Device1 properties, announced with
    // InterfacesAdded carrying them.
    QString add_raw_device(const QString& adapter, const QString& address, const QVariantMap& properties);
    // An object with one interface and these properties, announced to nobody.
    bool add_object(const QString& path, const QString& interface, const QVariantMap& properties);

    // A ManufacturerData value (a{qv}) with one company's data.
    static QVariant manufacturer_data(quint16 company, const QByteArray& data);
    // A ServiceData value (a{sv}) with one service's data.
    static QVariant service_data(const QString& uuid, const QByteArray& data);

    bool set_property(const QString& path, const QString& interface, const QString& name, const QVariant& value);
    bool add_property(const QString& path, const QString& interface, const QString& name, const QVariant& value);
    bool set_rssi(const QString& device, int rssi);
    bool set_manufacturer_data(const QString& device, quint16 company, const QByteArray& data);
    // PropertiesChanged with nothing changed and these properties invalidated.
    bool invalidate(const QString& path, const QString& interface, const QStringList& names);
    // Replaces a method of an object with Python code run by the mock; the
    // code sets `ret` to what the method returns, as `out_signature`.
    bool replace_method(const QString& path, const QString& interface, const QString& method,
                        const QString& in_signature, const QString& code, const QString& out_signature = {});
    // Sends a signal of any signature from the object at `path`, as
    // org.bluez: each argument, converted to its place in `signature`.
    bool emit_signal(const QString& path, const QString& interface, const QString& name, const QString& signature,
                     const QVariantList& arguments);

    QList<MockCall> calls(const QString& path);
    QStringList call_names(const QString& path);
    bool clear_calls(const QString& path);

    // Every match rule on the bus, of every client (the bus's Stats interface).
    QStringList match_rules();

    QDBusConnection connection() const { return connection_; }
    QString last_error() const { return last_error_; }
    // What the mock printed, for diagnosis.
    QString output() const;

private:
    bool call(const QString& path, const QString& interface, const QString& method, const QVariantList& arguments,
              QVariantList* results = nullptr);
    bool name_has_owner(const QString& name);

    QTemporaryDir dir_;
    std::unique_ptr<QProcess> process_;
    QDBusConnection connection_;
    QString last_error_;
};

} // namespace korvane::test
