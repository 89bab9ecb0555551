// The CPU cost of RSSI updates, against a floor: the mock
// sends a burst of N PropertiesChanged signals carrying a device's RSSI, and
// this process counts them, either through the BlueZ backend (--backend) or
// through a bare QtDBus subscription that only counts (--raw). It prints the
// process's CPU time (user + system, all threads) from just before the burst
// to the Nth update, and the wall time.
//
// Usage: bench_bluez_rssi --backend|--raw [N]   (scripts/measure-ble-cpu.sh)
//
// It starts its own private system bus and mock, like the tests.
#include "ble/bluez/bluez_ble_scanner.h"
#include "support/bluez_mock.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QElapsedTimer>
#include <QTimer>

#include <sys/resource.h>

#include <cstdio>
#include <memory>

using namespace korvane;
using namespace korvane::test;

namespace {

double cpu_seconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// What a minimal QtDBus client does with the same signals: count them.
class RawCounter : public QObject {
    Q_OBJECT

public:
    int count = 0;
    std::function<void()> on_count;

public slots:
    void properties_changed(const QDBusMessage&)
    {
        ++count;
        if (on_count)
            on_count();
    }
};

int fail(const QString& message)
{
    std::fprintf(stderr, "bench_bluez_rssi: %s\n", qPrintable(message));
    return 1;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    const bool backend = arguments.contains(QStringLiteral("--backend"));
    if (!backend && !arguments.contains(QStringLiteral("--raw")))
        return fail(QStringLiteral("usage: bench_bluez_rssi --backend|--raw [N]"));
    int updates = 10000;
    for (const QString& argument : arguments)
        if (argument.toInt() > 0)
            updates = argument.toInt();

    PrivateSystemBus bus;
    if (!bus.ok())
        return fail(bus.error());
    BluezMock mock;
    if (!mock.start())
        return fail(mock.last_error());
    if (mock.add_adapter().isEmpty())
        return fail(mock.last_error());
    const QString phone = mock.add_device(QStringLiteral("hci0"), QStringLiteral("AA:BB:CC:DD:EE:01"),
                                          QStringLiteral("Phone"));
    if (phone.isEmpty())
        return fail(mock.last_error());
    // The burst runs inside the mock, so that the sender is not the limit.
    if (!mock.replace_method(phone, QStringLiteral("org.korvane.Bench"), QStringLiteral("Burst"), QStringLiteral("i"),
                             QStringLiteral(R"(
for i in range(args[0]):
    self.EmitSignal('org.freedesktop.DBus.Properties', 'PropertiesChanged', 'sa{sv}as',
                    ['org.bluez.Device1', {'RSSI': dbus.Int16(-40 - i % 50, variant_level=1)}, []])
)")))
        return fail(mock.last_error());

    int received = 0;
    double cpu_start = 0;
    QElapsedTimer wall;
    const auto counted = [&] {
        if (++received == updates) {
            const double cpu = cpu_seconds() - cpu_start;
            std::printf("%s: %d RSSI updates, CPU %.1f ms (%.2f us per update), wall %lld ms\n",
                        backend ? "backend" : "raw QtDBus", updates, cpu * 1000, cpu * 1e6 / updates,
                        static_cast<long long>(wall.elapsed()));
            app.quit();
        }
    };

    std::unique_ptr<bluez::BluezBleScanner> scanner;
    std::unique_ptr<ContinuousScan> scan;
    RawCounter raw;
    QDBusConnection raw_connection(QStringLiteral("bench-raw"));
    if (backend) {
        scanner = std::make_unique<bluez::BluezBleScanner>();
        scan = scanner->create_scan([&](const Advertisement&) { counted(); });
        bool started = false;
        QString error;
        scan->start([&](const BleError& e) {
            started = true;
            error = e.value_or(QString());
        });
        QElapsedTimer waited;
        waited.start();
        while (!started && waited.elapsed() < 10000)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
        if (!started || !error.isEmpty())
            return fail(QStringLiteral("the scan did not start: %1").arg(error));
    } else {
        raw_connection = QDBusConnection::connectToBus(QDBusConnection::SystemBus, QStringLiteral("bench-raw"));
        raw.on_count = counted;
        if (!raw_connection.connect(QStringLiteral("org.bluez"), QString(), QStringLiteral("org.freedesktop.DBus.Properties"),
                                    QStringLiteral("PropertiesChanged"), &raw, SLOT(properties_changed(QDBusMessage))))
            return fail(QStringLiteral("cannot subscribe"));
    }

    // Starts the burst without waiting for the mock's answer.
    QTimer::singleShot(200, [&] {
        cpu_start = cpu_seconds();
        wall.start();
        QDBusMessage burst = QDBusMessage::createMethodCall(QStringLiteral("org.bluez"), phone,
                                                           QStringLiteral("org.korvane.Bench"), QStringLiteral("Burst"));
        burst << updates;
        mock.connection().asyncCall(burst, 120000);
    });
    QTimer::singleShot(120000, [&] {
        std::fprintf(stderr, "bench_bluez_rssi: only %d of %d updates arrived\n", received, updates);
        app.exit(1);
    });
    const int status = app.exec();
    scan.reset();
    scanner.reset();
    if (!backend)
        QDBusConnection::disconnectFromBus(QStringLiteral("bench-raw"));
    return status;
}

#include "bench_bluez_rssi.moc"
