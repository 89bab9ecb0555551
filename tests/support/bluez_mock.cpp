/*
 * Runs python3-dbusmock as org.bluez and steers it with blocking D-Bus calls over a control
 * connection of its own. DBUS_SYSTEM_BUS_ADDRESS has to be set before a BluezMock is built,
 * because the constructor reads it once for that connection, and the mock process inherits it in
 * start(). The methods that add objects, set properties or send signals all end in call(), which
 * puts the reason of a failure in last_error_. Both start() and stop() wait on the owner of the
 * bus name, so one mock can follow another on the same bus.
 */
#include "support/bluez_mock.h"
#include "support/patience.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QFile>
#include <QThread>
#include <QtDebug>

#include <mutex>

// One method of dbusmock's AddObject: name, in and out signatures, code.
struct KorvaneMockMethod {
    QString name;
    QString in_signature;
    QString out_signature;
    QString code;
};
// The macro has to stand outside any namespace. It lets a QVariant carry the struct, as add_object
// needs for its method list.
Q_DECLARE_METATYPE(KorvaneMockMethod)

static QDBusArgument& operator<<(QDBusArgument& argument, const KorvaneMockMethod& method)
{
    // The four strings inside one structure give the D-Bus type (ssss), which AddObject expects
    // for each method, in this order.
    argument.beginStructure();
    argument << method.name << method.in_signature << method.out_signature << method.code;
    argument.endStructure();
    return argument;
}

// qDBusRegisterMetaType needs the reading direction as well as the writing one; the fields must be
// read in the order they are written.
static const QDBusArgument& operator>>(const QDBusArgument& argument, KorvaneMockMethod& method)
{
    argument.beginStructure();
    argument >> method.name >> method.in_signature >> method.out_signature >> method.code;
    argument.endStructure();
    return argument;
}

namespace korvane::test {

namespace {

using InterfaceMap = QMap<QString, QVariantMap>;
using ManufacturerData = QMap<quint16, QDBusVariant>;

const QString bluez_service = QStringLiteral("org.bluez");
// This interface comes with the bluez5 template and adds or removes adapters and devices; the next
// one is dbusmock's own, for objects, signals and call logs in general.
const QString mock_interface = QStringLiteral("org.bluez.Mock");
const QString dbusmock_interface = QStringLiteral("org.freedesktop.DBus.Mock");
const QString properties_interface = QStringLiteral("org.freedesktop.DBus.Properties");
const QString object_manager_interface = QStringLiteral("org.freedesktop.DBus.ObjectManager");

// Debian's interpreter, which has dbusmock; another python3 on PATH may not.
const QString python = QStringLiteral("/usr/bin/python3");

constexpr int call_timeout_ms = patience_ms;
constexpr int start_timeout_ms = patience_ms;

// QtDBus can only send a custom type in a QVariant once it is registered, so this has to run
// before the first such argument is sent. Repeated calls cost nothing.
void register_types()
{
    static std::once_flag once;
    std::call_once(once, [] {
        qDBusRegisterMetaType<QVariantMap>();
        qDBusRegisterMetaType<InterfaceMap>();
        qDBusRegisterMetaType<ManufacturerData>();
        qDBusRegisterMetaType<KorvaneMockMethod>();
        qDBusRegisterMetaType<QList<KorvaneMockMethod>>();
    });
}

// Asks with terminate() first and uses kill() only after 5 seconds, so it can block for about 10
// seconds. False means the process outlived both.
bool end_process(QProcess& process)
{
    if (process.state() == QProcess::NotRunning)
        return true;
    process.terminate();
    if (process.waitForFinished(5000))
        return true;
    process.kill();
    return process.waitForFinished(5000);
}

} // namespace

// ---------------------------------------------------------------------------

PrivateSystemBus::PrivateSystemBus()
{
    if (!bus_.ok())
        return;
    // qgetenv gives an empty value both for an unset variable and for one set to nothing; the flag
    // lets the destructor tell them apart and unset the variable again.
    had_previous_address_ = qEnvironmentVariableIsSet("DBUS_SYSTEM_BUS_ADDRESS");
    previous_address_ = qgetenv("DBUS_SYSTEM_BUS_ADDRESS");
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", bus_.address().toUtf8());
}

// The variable is restored before the daemon ends, since bus_ is a member and is destroyed after
// this body.
PrivateSystemBus::~PrivateSystemBus()
{
    if (!bus_.ok())
        return;
    if (had_previous_address_)
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", previous_address_);
    else
        qunsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

// ---------------------------------------------------------------------------

BluezMock::BluezMock() : connection_(QStringLiteral("korvane-test-control"))
{
    register_types();
    // By its address, read now: libdbus keeps the first system bus address
    // it saw for the whole process, and a test may start a bus of its own
    // after an earlier one has ended.
    connection_ = QDBusConnection::connectToBus(QString::fromLocal8Bit(qgetenv("DBUS_SYSTEM_BUS_ADDRESS")),
                                                QStringLiteral("korvane-test-control"));
    // The constructor only warns; start() then fails with "no system bus".
    if (!connection_.isConnected())
        qWarning() << "BluezMock: no system bus:" << connection_.lastError().message();
}

BluezMock::~BluezMock()
{
    // The connection must still be open here, as stop() uses it to watch the name leave the bus.
    // Dropping it by name afterwards matters too: connectToBus would otherwise hand a later
    // BluezMock this old connection instead of one to its own bus.
    stop();
    QDBusConnection::disconnectFromBus(QStringLiteral("korvane-test-control"));
}

bool BluezMock::name_has_owner(const QString& name)
{
    // The interface is null without a connection, and a failed query yields false, so a lost bus
    // reads as "no owner".
    QDBusConnectionInterface* bus = connection_.interface();
    return bus && bus->isServiceRegistered(name).value();
}

bool BluezMock::start()
{
    if (running())
        return true;
    if (!connection_.isConnected()) {
        last_error_ = QStringLiteral("no system bus");
        return false;
    }
    process_ = std::make_unique<QProcess>();
    // Errors and normal output go to one file, so no pipe has to be read while the mock runs.
    // Appending keeps the output of earlier starts.
    process_->setProcessChannelMode(QProcess::MergedChannels);
    process_->setStandardOutputFile(dir_.filePath(QStringLiteral("mock-output.log")), QIODevice::Append);
    // The child finds the bus through the inherited environment, so the variable must still hold
    // the address the constructor read.
    process_->start(python, {QStringLiteral("-m"), QStringLiteral("dbusmock"), QStringLiteral("--template"),
                             QStringLiteral("bluez5"), QStringLiteral("-l"), dir_.filePath(QStringLiteral("mock.log"))});
    if (!process_->waitForStarted(5000)) {
        last_error_ = QStringLiteral("%1 did not start: %2").arg(python, process_->errorString());
        qWarning() << "BluezMock:" << last_error_;
        return false;
    }
    QDeadlineTimer deadline(start_timeout_ms);
    while (!name_has_owner(bluez_service)) {
        if (deadline.hasExpired() || process_->state() == QProcess::NotRunning) {
            last_error_ = QStringLiteral("the mock did not take org.bluez: %1").arg(output());
            qWarning() << "BluezMock:" << last_error_;
            // A mock that came up too late is ended, so that it cannot take the name after start()
            // has reported failure.
            end_process(*process_);
            return false;
        }
        QThread::msleep(20);
    }
    // The template is loaded before the mock answers its first call.
    QVariantList results;
    return call(QStringLiteral("/"), object_manager_interface, QStringLiteral("GetManagedObjects"), {}, &results);
}

bool BluezMock::stop()
{
    if (!process_)
        return true;
    const bool ended = end_process(*process_);
    // Reset before the wait below, so running() is false from here on even if the name stays.
    process_.reset();
    if (!connection_.isConnected())
        return ended;
    // The bus drops the name when it notices the closed connection, which can come shortly after
    // the process has ended. Without this wait the next start() could take the old owner for its
    // own mock.
    QDeadlineTimer deadline(5000);
    while (name_has_owner(bluez_service)) {
        if (deadline.hasExpired()) {
            last_error_ = QStringLiteral("org.bluez stayed on the bus");
            return false;
        }
        QThread::msleep(20);
    }
    return ended;
}

QString BluezMock::output() const
{
    // Holds at most the last 4000 bytes of each file, the printed output before the call log; a
    // file that cannot be opened is skipped.
    QString text;
    for (const char* name : {"mock-output.log", "mock.log"}) {
        QFile file(dir_.filePath(QString::fromLatin1(name)));
        if (file.open(QIODevice::ReadOnly))
            text += QString::fromUtf8(file.readAll().right(4000));
    }
    return text;
}

bool BluezMock::call(const QString& path, const QString& interface, const QString& method,
                     const QVariantList& arguments, QVariantList* results)
{
    QDBusMessage message = QDBusMessage::createMethodCall(bluez_service, path, interface, method);
    message.setArguments(arguments);
    // QDBus::Block waits without running the event loop, so slots on this thread see signals set
    // off by the call only once the test processes events.
    const QDBusMessage reply = connection_.call(message, QDBus::Block, call_timeout_ms);
    if (reply.type() != QDBusMessage::ReplyMessage) {
        last_error_ = QStringLiteral("%1.%2 on %3: %4 %5")
                          .arg(interface, method, path, reply.errorName(), reply.errorMessage());
        qWarning() << "BluezMock:" << last_error_;
        return false;
    }
    // On failure the caller's list is left untouched.
    if (results)
        *results = reply.arguments();
    return true;
}

QString BluezMock::add_adapter(const QString& name)
{
    QVariantList results;
    if (!call(QStringLiteral("/"), mock_interface, QStringLiteral("AddAdapter"), {name, QStringLiteral("korvane-test")},
              &results) ||
        results.isEmpty())
        return {};
    return results.first().toString();
}

bool BluezMock::remove_adapter(const QString& name)
{
    return call(QStringLiteral("/"), mock_interface, QStringLiteral("RemoveAdapter"), {name});
}

QString BluezMock::add_device(const QString& adapter, const QString& address, const QString& name)
{
    QVariantList results;
    if (!call(QStringLiteral("/"), mock_interface, QStringLiteral("AddDevice"), {adapter, address, name}, &results) ||
        results.isEmpty())
        return {};
    return results.first().toString();
}

QString BluezMock::add_raw_device(const QString& adapter, const QString& address, const QVariantMap& properties)
{
    // For "hci0" and "AA:BB:CC:DD:EE:FF" this gives /org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF.
    // replace() changes its string in place, hence the copy of the address.
    const QString path =
        QStringLiteral("/org/bluez/%1/dev_%2").arg(adapter, QString(address).replace(QLatin1Char(':'), QLatin1Char('_')));
    // The object is added before it is announced, so a client that reacts to InterfacesAdded by
    // calling it finds it there. If the signal fails, the result is empty but the object stays.
    if (!add_object(path, QString::fromLatin1(device_interface), properties))
        return {};
    const InterfaceMap interfaces{{QString::fromLatin1(device_interface), properties}};
    if (!emit_signal(QStringLiteral("/"), object_manager_interface, QStringLiteral("InterfacesAdded"),
                     QStringLiteral("oa{sa{sv}}"), {QVariant::fromValue(QDBusObjectPath(path)), QVariant::fromValue(interfaces)}))
        return {};
    return path;
}

bool BluezMock::add_object(const QString& path, const QString& interface, const QVariantMap& properties)
{
    // AddObject takes four arguments, so the empty method list must be sent too; replace_method
    // can add methods later.
    const QList<KorvaneMockMethod> methods;
    return call(QStringLiteral("/"), dbusmock_interface, QStringLiteral("AddObject"),
                {path, interface, QVariant::fromValue(properties), QVariant::fromValue(methods)});
}

bool BluezMock::emit_signal(const QString& path, const QString& interface, const QString& name,
                            const QString& signature, const QVariantList& arguments)
{
    // The arguments travel as a single array of variants, which the mock unpacks according to the
    // signature.
    return call(path, dbusmock_interface, QStringLiteral("EmitSignal"),
                {interface, name, signature, QVariant::fromValue(arguments)});
}

bool BluezMock::set_property(const QString& path, const QString& interface, const QString& name, const QVariant& value)
{
    // Set takes a variant as its last argument; without the QDBusVariant the value would go out
    // under its own type. It reaches only a property the object already has, while add_property
    // makes a new one.
    return call(path, properties_interface, QStringLiteral("Set"), {interface, name, QVariant::fromValue(QDBusVariant(value))});
}

bool BluezMock::add_property(const QString& path, const QString& interface, const QString& name, const QVariant& value)
{
    return call(path, dbusmock_interface, QStringLiteral("AddProperty"),
                {interface, name, QVariant::fromValue(QDBusVariant(value))});
}

bool BluezMock::set_rssi(const QString& device, int rssi)
{
    // RSSI is a signed 16-bit value in BlueZ; a plain int would be sent as a 32-bit one.
    return set_property(device, QString::fromLatin1(device_interface), QStringLiteral("RSSI"),
                        QVariant::fromValue(static_cast<qint16>(rssi)));
}

QVariant BluezMock::manufacturer_data(quint16 company, const QByteArray& data)
{
    // This function is static and may run before any BluezMock exists, so it registers the types
    // itself.
    register_types();
    return QVariant::fromValue(ManufacturerData{{company, QDBusVariant(data)}});
}

QVariant BluezMock::service_data(const QString& uuid, const QByteArray& data)
{
    // QtDBus sends the values of a QVariantMap as variants by itself, so no QDBusVariant is needed
    // here, unlike in manufacturer_data.
    return QVariant::fromValue(QVariantMap{{uuid, data}});
}

bool BluezMock::set_manufacturer_data(const QString& device, quint16 company, const QByteArray& data)
{
    // The mock's UpdateProperties fails on dictionary values; Set does not.
    return set_property(device, QString::fromLatin1(device_interface), QStringLiteral("ManufacturerData"),
                        manufacturer_data(company, data));
}

bool BluezMock::invalidate(const QString& path, const QString& interface, const QStringList& names)
{
    // Only the signal is sent; the mock keeps its stored values, and a later Get still returns
    // them.
    return emit_signal(path, properties_interface, QStringLiteral("PropertiesChanged"), QStringLiteral("sa{sv}as"),
                       {interface, QVariant::fromValue(QVariantMap()), names});
}

bool BluezMock::replace_method(const QString& path, const QString& interface, const QString& method,
                               const QString& in_signature, const QString& code, const QString& out_signature)
{
    // AddMethod wants the out signature before the code; the parameters here are the other way
    // round so that the out signature can be left out.
    return call(path, dbusmock_interface, QStringLiteral("AddMethod"),
                {interface, method, in_signature, out_signature, code});
}

QList<MockCall> BluezMock::calls(const QString& path)
{
    // An empty list may mean a failed call as well as no logged calls.
    QVariantList results;
    if (!call(path, dbusmock_interface, QStringLiteral("GetCalls"), {}, &results) || results.isEmpty())
        return {};
    QList<MockCall> list;
    // The const matters: on a non-const QDBusArgument, beginStructure() would pick the overload
    // that writes.
    const QDBusArgument argument = results.first().value<QDBusArgument>();
    argument.beginArray();
    while (!argument.atEnd()) {
        MockCall entry;
        qulonglong timestamp = 0;
        argument.beginStructure();
        // Each entry is a 64-bit timestamp, a name and an array of variants; the timestamp is read
        // only to get past it.
        argument >> timestamp >> entry.method >> entry.arguments;
        argument.endStructure();
        list << entry;
    }
    argument.endArray();
    return list;
}

QStringList BluezMock::call_names(const QString& path)
{
    QStringList names;
    for (const MockCall& entry : calls(path))
        names << entry.method;
    return names;
}

QStringList BluezMock::match_rules()
{
    // Addressed to the bus daemon itself, so call(), which is bound to org.bluez, does not fit,
    // and the mock need not run.
    QDBusMessage message =
        QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                       QStringLiteral("org.freedesktop.DBus.Debug.Stats"),
                                       QStringLiteral("GetAllMatchRules"));
    const QDBusMessage reply = connection_.call(message, QDBus::Block, call_timeout_ms);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        last_error_ = QStringLiteral("GetAllMatchRules: %1 %2").arg(reply.errorName(), reply.errorMessage());
        qWarning() << "BluezMock:" << last_error_;
        return {};
    }
    QStringList rules;
    // The reply maps each client's unique name to its rules. The names are dropped: two rules of
    // one client and one of another make a list of three, with duplicates kept.
    const auto by_client = qdbus_cast<QMap<QString, QStringList>>(reply.arguments().first().value<QDBusArgument>());
    for (const QStringList& client_rules : by_client)
        rules << client_rules;
    return rules;
}

bool BluezMock::clear_calls(const QString& path)
{
    // Empties the log of this one object, so that the next calls() shows only what came after.
    return call(path, dbusmock_interface, QStringLiteral("ClearCalls"), {});
}

} // namespace korvane::test
