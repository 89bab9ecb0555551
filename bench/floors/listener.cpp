// The floor of receiving BlueZ's advertisements: a bare QtDBus client of the
// given system bus that subscribes to the signals the program subscribes to
// (PropertiesChanged of org.bluez's objects; InterfacesAdded and
// InterfacesRemoved on "/"), checks each message's signature, decodes the
// fields the program reads (RSSI, Name, ManufacturerData, ServiceData) and
// keeps each device's last reading. It prints nothing per signal.
//
// With a lock command it also does the least that a proximity lock does, so
// that the time from an advertisement to a lock command has a floor too:
//   --lock-at-rssi N   starts the command when an advertisement carries
//                      exactly RSSI N;
//   --silence-path P   starts it once --silence-ms after the last
//                      advertisement of device P, and again only after
//                      P's next one.
//
// Usage: bench_listener --bus ADDRESS [--lock-command PATH]
//                       [--lock-at-rssi N] [--silence-path P --silence-ms MS]
// It prints "ready" once subscribed. A line "count" on standard input prints
// "signals N advertisements M"; the end of standard input ends it.
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QHash>
#include <QProcess>
#include <QSocketNotifier>
#include <QTimer>

#include <cstdio>
#include <optional>

#include <unistd.h>

namespace {

const QString bluez = QStringLiteral("org.bluez");
const QString properties_interface = QStringLiteral("org.freedesktop.DBus.Properties");
const QString object_manager_interface = QStringLiteral("org.freedesktop.DBus.ObjectManager");
const QString device_interface = QStringLiteral("org.bluez.Device1");

// What one message said about a device.
struct Reading {
    std::optional<int> rssi;
    std::optional<QString> name;
    qsizetype advertising_bytes = 0; // ManufacturerData and ServiceData
};

// The payloads of a{qv} (ManufacturerData) or a{sv} (ServiceData), in bytes.
template <typename Key>
qsizetype payload_bytes(const QDBusArgument& map)
{
    qsizetype bytes = 0;
    map.beginMap();
    while (!map.atEnd()) {
        Key key{};
        QDBusVariant value;
        map.beginMapEntry();
        map >> key >> value;
        map.endMapEntry();
        bytes += value.variant().toByteArray().size();
    }
    map.endMap();
    return bytes;
}

// One a{sv} of Device1 properties.
Reading decode_properties(const QDBusArgument& properties)
{
    Reading reading;
    properties.beginMap();
    while (!properties.atEnd()) {
        QString key;
        QDBusVariant value;
        properties.beginMapEntry();
        properties >> key >> value;
        properties.endMapEntry();
        const QVariant& variant = value.variant();
        if (key == QLatin1String("RSSI") && variant.metaType().id() == QMetaType::Short) {
            reading.rssi = variant.value<short>();
        } else if (key == QLatin1String("Name") && variant.metaType().id() == QMetaType::QString) {
            reading.name = variant.toString();
        } else if (variant.canConvert<QDBusArgument>()) {
            const auto map = variant.value<QDBusArgument>();
            if (key == QLatin1String("ManufacturerData") && map.currentSignature() == QLatin1String("a{qv}"))
                reading.advertising_bytes += payload_bytes<quint16>(map);
            else if (key == QLatin1String("ServiceData") && map.currentSignature() == QLatin1String("a{sv}"))
                reading.advertising_bytes += payload_bytes<QString>(map);
        }
    }
    properties.endMap();
    return reading;
}

class Listener : public QObject {
    Q_OBJECT

public:
    struct Options {
        QString lock_command;
        std::optional<int> lock_at_rssi;
        QString silence_path;
        int silence_ms = 6000;
    };

    Listener(QDBusConnection connection, Options options) : connection_(std::move(connection)), options_(std::move(options))
    {
        silence_.setSingleShot(true);
        silence_.setTimerType(Qt::PreciseTimer);
        silence_.setInterval(options_.silence_ms);
        connect(&silence_, &QTimer::timeout, this, &Listener::start_lock_command);
    }

    ~Listener() override
    {
        // A lock command still running is waited for, briefly, and reaped.
        for (QProcess* process : findChildren<QProcess*>())
            process->waitForFinished(1000);
    }

    bool subscribe()
    {
        // QtDBus takes bus signals by slot signature only.
        return connection_.connect(bluez, QString(), properties_interface, QStringLiteral("PropertiesChanged"), this,
                                   SLOT(properties_changed(QDBusMessage))) &&
               connection_.connect(bluez, QStringLiteral("/"), object_manager_interface,
                                   QStringLiteral("InterfacesAdded"), this, SLOT(interfaces_added(QDBusMessage))) &&
               connection_.connect(bluez, QStringLiteral("/"), object_manager_interface,
                                   QStringLiteral("InterfacesRemoved"), this, SLOT(interfaces_removed(QDBusMessage)));
    }

    void print_count() const
    {
        std::printf("signals %lld advertisements %lld\n", signals_, advertisements_);
        std::fflush(stdout);
    }

public slots:
    void properties_changed(const QDBusMessage& message)
    {
        ++signals_;
        if (message.signature() != QLatin1String("sa{sv}as"))
            return;
        const QVariantList arguments = message.arguments();
        if (arguments.at(0).toString() != device_interface)
            return;
        heard(message.path(), decode_properties(arguments.at(1).value<QDBusArgument>()));
    }

    void interfaces_added(const QDBusMessage& message)
    {
        ++signals_;
        if (message.signature() != QLatin1String("oa{sa{sv}}"))
            return;
        const QVariantList arguments = message.arguments();
        const QString path = arguments.at(0).value<QDBusObjectPath>().path();
        const auto interfaces = arguments.at(1).value<QDBusArgument>();
        interfaces.beginMap();
        while (!interfaces.atEnd()) {
            QString interface;
            interfaces.beginMapEntry();
            interfaces >> interface;
            if (interface == device_interface) {
                heard(path, decode_properties(interfaces));
            } else {
                QVariantMap ignored;
                interfaces >> ignored;
            }
            interfaces.endMapEntry();
        }
        interfaces.endMap();
    }

    void interfaces_removed(const QDBusMessage& message)
    {
        ++signals_;
        if (message.signature() != QLatin1String("oas"))
            return;
        const QString path = message.arguments().at(0).value<QDBusObjectPath>().path();
        devices_.remove(path);
    }

private:
    void heard(const QString& path, const Reading& reading)
    {
        Reading& device = devices_[path];
        if (reading.name)
            device.name = reading.name;
        device.advertising_bytes = reading.advertising_bytes;
        if (!reading.rssi)
            return;
        device.rssi = reading.rssi;
        ++advertisements_;
        if (options_.lock_command.isEmpty())
            return;
        if (options_.lock_at_rssi == reading.rssi)
            start_lock_command();
        if (path == options_.silence_path)
            silence_.start();
    }

    void start_lock_command()
    {
        auto* process = new QProcess(this);
        process->setStandardInputFile(QProcess::nullDevice());
        process->setStandardOutputFile(QProcess::nullDevice());
        connect(process, &QProcess::finished, process, &QObject::deleteLater);
        connect(process, &QProcess::errorOccurred, process, &QObject::deleteLater);
        process->start(options_.lock_command, {QStringLiteral("lock")});
    }

    QDBusConnection connection_;
    Options options_;
    QHash<QString, Reading> devices_;
    QTimer silence_;
    long long signals_ = 0;
    long long advertisements_ = 0;
};

int fail(const char* message)
{
    std::fprintf(stderr, "bench_listener: %s\n", message);
    return 1;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    const QCommandLineOption bus_option(QStringLiteral("bus"), QStringLiteral("system bus address"), QStringLiteral("address"));
    const QCommandLineOption command_option(QStringLiteral("lock-command"), QStringLiteral("lock command"), QStringLiteral("path"));
    const QCommandLineOption rssi_option(QStringLiteral("lock-at-rssi"), QStringLiteral("RSSI that locks"), QStringLiteral("dBm"));
    const QCommandLineOption silence_path_option(QStringLiteral("silence-path"), QStringLiteral("device watched"), QStringLiteral("path"));
    const QCommandLineOption silence_ms_option(QStringLiteral("silence-ms"), QStringLiteral("silence that locks"), QStringLiteral("ms"));
    parser.addOptions({bus_option, command_option, rssi_option, silence_path_option, silence_ms_option});
    parser.process(app);
    if (!parser.isSet(bus_option))
        return fail("--bus is required");

    Listener::Options options;
    options.lock_command = parser.value(command_option);
    if (parser.isSet(rssi_option))
        options.lock_at_rssi = parser.value(rssi_option).toInt();
    options.silence_path = parser.value(silence_path_option);
    if (parser.isSet(silence_ms_option))
        options.silence_ms = parser.value(silence_ms_option).toInt();

    const QDBusConnection connection = QDBusConnection::connectToBus(parser.value(bus_option), QStringLiteral("floor"));
    if (!connection.isConnected())
        return fail("cannot connect to the bus");
    Listener listener(connection, options);
    if (!listener.subscribe())
        return fail("cannot subscribe");

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QByteArray pending;
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        char buffer[256];
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got <= 0) {
            input.setEnabled(false);
            QCoreApplication::quit();
            return;
        }
        pending.append(buffer, got);
        for (qsizetype end = pending.indexOf('\n'); end >= 0; end = pending.indexOf('\n')) {
            if (pending.left(end).trimmed() == "count")
                listener.print_count();
            pending.remove(0, end + 1);
        }
    });
    std::printf("ready\n");
    std::fflush(stdout);
    return app.exec();
}

#include "listener.moc"
