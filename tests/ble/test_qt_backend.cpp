// The Qt Bluetooth backend's basic path against the same BlueZ mock: on
// Linux, Qt Bluetooth itself talks to BlueZ over D-Bus. What it reports is
// Qt's view (Qt names a device by its Alias, for one); the tests check that
// the backend starts, hears, discovers, stops and fails as it should.
#include "ble/ble_limits.h"
#include "ble/qt/qt_ble_scanner.h"
#include "ble_test_helpers.h"
#include "support/bluez_mock_fixture.h"
#include "support/patience.h"

#include <QLoggingCategory>
#include <QTest>

using namespace korvane;
using namespace korvane::test;
using korvane::qtble::QtBleScanner;

namespace {

const QString hci0 = QStringLiteral("/org/bluez/hci0");
const QString adapter1 = QString::fromLatin1(BluezMock::adapter_interface);

} // namespace

class TestQtBackend : public BluezMockFixture {
    Q_OBJECT

public:
    TestQtBackend()
    {
        // Qt Bluetooth complains about the mock's missing parts; only the
        // backend's behaviour matters here.
        QLoggingCategory::setFilterRules(QStringLiteral("qt.bluetooth*=false"));
    }

private slots:
    void a_scan_hears_rssi_changes()
    {
        QCOMPARE(mock().add_adapter(), hci0);
        const QString phone =
            mock().add_device(QStringLiteral("hci0"), QStringLiteral("AA:BB:CC:DD:EE:01"), QStringLiteral("Phone"));
        QtBleScanner scanner;
        Readings readings;
        auto scan = scanner.create_scan(readings.callback());
        QCOMPARE(start(*scan), QString());
        QVERIFY(mock().call_names(hci0).contains(QStringLiteral("StartDiscovery")));

        QVERIFY(mock().set_rssi(phone, -61));
        QTRY_VERIFY_WITH_TIMEOUT(readings.seen.contains(QStringLiteral("Phone -61")), patience_ms);
        QVERIFY(mock().set_rssi(phone, -62));
        QTRY_VERIFY_WITH_TIMEOUT(readings.seen.contains(QStringLiteral("Phone -62")), patience_ms);

        QCOMPARE(stop(*scan), QString());
        QTRY_VERIFY_WITH_TIMEOUT(mock().call_names(hci0).contains(QStringLiteral("StopDiscovery")), patience_ms);
        const int heard = readings.seen.size();
        QVERIFY(mock().set_rssi(phone, -63));
        QTest::qWait(200);
        QCOMPARE(readings.seen.size(), heard);
    }

    void a_scan_and_a_discovery_share_the_agent()
    {
        QCOMPARE(mock().add_adapter(), hci0);
        const QString phone =
            mock().add_device(QStringLiteral("hci0"), QStringLiteral("AA:BB:CC:DD:EE:01"), QStringLiteral("Phone"));
        QtBleScanner scanner;
        Readings readings;
        auto scan = scanner.create_scan(readings.callback());
        QCOMPARE(start(*scan), QString());

        std::optional<DiscoveryResult> result;
        // Long enough for the reading to arrive on a busy machine.
        scanner.discover(4.0, [&](const DiscoveryResult& r) { result = r; });
        QVERIFY(mock().set_rssi(phone, -66));
        QTRY_VERIFY_WITH_TIMEOUT(result.has_value(), patience_ms);
        QCOMPARE(result->error, BleError());
        QCOMPARE(result->names, (QList<std::optional<QString>>{QStringLiteral("Phone")}));
        QCOMPARE(mock().call_names(hci0).count(QStringLiteral("StartDiscovery")), 1);
        QCOMPARE(mock().call_names(hci0).count(QStringLiteral("StopDiscovery")), 0);

        QCOMPARE(stop(*scan), QString());
        QTRY_COMPARE_WITH_TIMEOUT(mock().call_names(hci0).count(QStringLiteral("StopDiscovery")), 1, patience_ms);
    }

    void readings_and_names_no_radio_reports_are_dropped()
    {
        QCOMPARE(mock().add_adapter(), hci0);
        const QString phone =
            mock().add_device(QStringLiteral("hci0"), QStringLiteral("AA:BB:CC:DD:EE:01"), QStringLiteral("Phone"));
        // Qt names a device by its Alias, which the mock sets to the name.
        const QString stranger = mock().add_device(QStringLiteral("hci0"), QStringLiteral("AA:BB:CC:DD:EE:02"),
                                                   QString(max_name_bytes + 1, QLatin1Char('x')));
        QtBleScanner scanner;
        Readings readings;
        auto scan = scanner.create_scan(readings.callback());
        QCOMPARE(start(*scan), QString());

        // Out of range: not readings at all, let alone near ones.
        QVERIFY(mock().set_rssi(phone, 120));
        QVERIFY(mock().set_rssi(phone, max_rssi_dbm + 1));
        QVERIFY(mock().set_rssi(phone, min_rssi_dbm - 1));
        QVERIFY(mock().set_rssi(phone, max_rssi_dbm));
        QVERIFY(mock().set_rssi(phone, min_rssi_dbm));
        QTRY_VERIFY(readings.seen.contains(QStringLiteral("Phone -127")));
        QVERIFY(readings.seen.contains(QStringLiteral("Phone 20")));
        for (const int dbm : {120, max_rssi_dbm + 1, min_rssi_dbm - 1})
            QVERIFY2(!readings.seen.contains(QStringLiteral("Phone %1").arg(dbm)), qPrintable(readings.seen.join(u',')));

        // A name longer than a BLE name can be is no name.
        QVERIFY(mock().set_rssi(stranger, -62));
        QTRY_VERIFY(readings.seen.contains(QStringLiteral("- -62")));
    }

    void failures_of_the_start()
    {
        QtBleScanner scanner;
        Readings readings;
        auto scan = scanner.create_scan(readings.callback());
        const auto no_adapter = start(*scan);
        QVERIFY(no_adapter.has_value());
        QVERIFY2(!no_adapter->isEmpty(), "a start without an adapter must fail");

        QCOMPARE(mock().add_adapter(), hci0);
        QVERIFY(mock().set_property(hci0, adapter1, QStringLiteral("Powered"), false));
        QCOMPARE(start(*scan), qtble::Session::message_for(QBluetoothDeviceDiscoveryAgent::PoweredOffError,
                                                             QStringLiteral("Device is powered off")));
        QCOMPARE(start_cause(*scan), BleCause::powered_off);

        QVERIFY(mock().set_property(hci0, adapter1, QStringLiteral("Powered"), true));
        QCOMPARE(start(*scan), QString());
    }
};

QTEST_GUILESS_MAIN(TestQtBackend)
#include "test_qt_backend.moc"
