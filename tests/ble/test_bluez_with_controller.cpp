// The BlueZ backend in the program's arrangement: created on the GUI thread,
// used on the worker loop by the controller's monitor. A loss of scanning
// reaches the log and the window, the monitor hears nothing while it lasts
// and its watchdog locks once, and readings come back with scanning.
#include "app/controller.h"
#include "ble/bluez/bluez_ble_scanner.h"
#include "ble/bluez/bluez_messages.h"
#include "support/bluez_controller_rig.h"
#include "support/bluez_mock_fixture.h"
#include "support/captured_stdout.h"
#include "support/patience.h"

#include <QDBusConnectionInterface>
#include <QTest>

using namespace korvane;
using namespace korvane::test;
using korvane::bluez::BluezBleScanner;
namespace messages = korvane::bluez::messages;

namespace {

const QString hci0 = QStringLiteral("/org/bluez/hci0");
const QString adapter1 = QString::fromLatin1(BluezMock::adapter_interface);

} // namespace

class TestBluezWithController : public BluezMockFixture {
    Q_OBJECT

private slots:
    void protection_survives_a_powered_off_adapter()
    {
        CapturedStdout output;
        QCOMPARE(mock().add_adapter(), hci0);
        const QString phone =
            mock().add_device(QStringLiteral("hci0"), QStringLiteral("AA:BB:CC:DD:EE:01"), QStringLiteral("Phone"));
        BluezControllerRig rig;
        QTRY_VERIFY_WITH_TIMEOUT(rig.controller->worker().exists(), patience_ms);

        rig.controller->on_start_protection(QStringLiteral("Phone"), -70, 2.0);
        QTRY_COMPARE_WITH_TIMEOUT(mock().call_names(hci0),
                                  (QStringList{QStringLiteral("SetDiscoveryFilter"), QStringLiteral("StartDiscovery")}),
                                  patience_ms);
        QVERIFY(mock().set_rssi(phone, -50));
        QTRY_VERIFY_WITH_TIMEOUT(rig.got(LiveStatus{-50.0, -50, false}), patience_ms);

        // Scanning is lost: the backend logs it, once, and the controller
        // tells the window, with the cause.
        const QString lost = messages::lost_powered_off(hci0);
        const QString lost_line = QStringLiteral("[BLE] %1. Wznowię je samoczynnie.").arg(lost);
        QVERIFY(mock().set_property(hci0, adapter1, QStringLiteral("Powered"), false));
        QTRY_VERIFY_WITH_TIMEOUT(rig.got(ScannerError{BleError(lost, BleCause::powered_off)}), patience_ms);
        QCOMPARE(output.lines().filter(lost).size(), 1);
        QVERIFY(output.lines().contains(lost_line));

        // The monitor hears nothing, and its watchdog locks once.
        for (int second = 0; second < 10; ++second)
            QVERIFY(rig.advance(1.0));
        QTRY_COMPARE_WITH_TIMEOUT(rig.locks.load(), 1, patience_ms);
        // However long the silence: the loop takes its jobs in order, so
        // whatever the later time set off has run once the empty job has.
        QVERIFY(rig.advance(10.0));
        QVERIFY(rig.on_loop([] {}));
        QCOMPARE(rig.locks.load(), 1);

        // Scanning comes back by itself, and so do the readings.
        QVERIFY(mock().set_property(hci0, adapter1, QStringLiteral("Powered"), true));
        const QString back_line = QStringLiteral("[BLE] %1.").arg(messages::restored(hci0));
        QTRY_VERIFY_WITH_TIMEOUT(output.lines().contains(back_line), patience_ms);
        QCOMPARE(output.lines().filter(messages::restored(hci0)).size(), 1);
        QVERIFY(mock().set_rssi(phone, -52));
        // The smoothing carries on from before the loss.
        const double smoothed = 0.3 * -52 + (1.0 - 0.3) * -50.0;
        QTRY_VERIFY_WITH_TIMEOUT(rig.got(LiveStatus{smoothed, -52, false}), patience_ms);

        rig.controller->on_stop_protection();
        QTRY_COMPARE_WITH_TIMEOUT(mock().call_names(hci0).last(), QStringLiteral("StopDiscovery"), patience_ms);
        QCOMPARE(mock().call_names(hci0).count(QStringLiteral("StartDiscovery")), 2);
    }

    void a_loss_without_protection_reaches_only_the_log()
    {
        CapturedStdout output;
        QCOMPARE(mock().add_adapter(), hci0);
        BluezControllerRig rig;
        QTRY_VERIFY_WITH_TIMEOUT(rig.controller->worker().exists(), patience_ms);

        // A discovery holds the scanning while protection is off.
        rig.controller->on_scan_requested();
        QTRY_COMPARE_WITH_TIMEOUT(mock().call_names(hci0),
                                  (QStringList{QStringLiteral("SetDiscoveryFilter"), QStringLiteral("StartDiscovery")}),
                                  patience_ms);
        QVERIFY(mock().set_property(hci0, adapter1, QStringLiteral("Discovering"), false));
        QTRY_VERIFY_WITH_TIMEOUT(output.lines().contains(QStringLiteral("[BLE] %1.").arg(messages::restored(hci0))), patience_ms);
        // Each once, by the backend.
        QCOMPARE(output.lines().filter(messages::restored(hci0)).size(), 1);
        QCOMPARE(output.lines().filter(messages::lost_discovery_stopped(hci0)),
                 QStringList{QStringLiteral("[BLE] %1. Wznowię je samoczynnie.").arg(messages::lost_discovery_stopped(hci0))});
        QTRY_VERIFY_WITH_TIMEOUT(rig.got(DeviceList{{}}), patience_ms);
        for (const GuiMessage& message : rig.drain())
            QVERIFY(!std::holds_alternative<ScannerError>(message));
    }

    void the_backend_ends_with_the_worker_loop()
    {
        QCOMPARE(mock().add_adapter(), hci0);
        auto rig = std::make_unique<BluezControllerRig>();
        QTRY_VERIFY_WITH_TIMEOUT(rig->controller->worker().exists(), patience_ms);
        rig->controller->on_start_protection(QStringLiteral("Phone"), -70, 2.0);
        QTRY_COMPARE_WITH_TIMEOUT(mock().call_names(hci0).size(), 2, patience_ms);

        // The backend's D-Bus connection is one more client of the bus.
        QDBusConnectionInterface* bus = mock().connection().interface();
        QVERIFY(bus);
        const int clients = bus->registeredServiceNames().value().filter(QStringLiteral(":")).size();

        // The worker loop ends with the controller; the backend's session,
        // which belongs to the loop's thread, ends with it, connection and all.
        rig.reset();
        QTRY_COMPARE_WITH_TIMEOUT(bus->registeredServiceNames().value().filter(QStringLiteral(":")).size(), clients - 1,
                                  patience_ms);
    }
};

QTEST_GUILESS_MAIN(TestBluezWithController)
#include "test_bluez_with_controller.moc"
