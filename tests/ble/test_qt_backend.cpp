// The Qt Bluetooth backend's basic path against the same BlueZ mock: on
// Linux, Qt Bluetooth itself talks to BlueZ over D-Bus. What it reports is
// Qt's view (Qt names a device by its Alias, for one); the contract that the
// BlueZ backend keeps too (backend_contract.h) checks that it starts, hears,
// discovers, stops and fails as it should, and the rest what is Qt's own.
#include "ble/ble_limits.h"
#include "backend_contract.h"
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
    void contract_data() { contract_rows(); }
    void contract()
    {
        QFETCH(Contract, promise);
        check_contract<QtBleScanner>(mock(), promise, BackendWay{.exact = false});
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

    // Qt's own words for a powered-off adapter.
    void the_powered_off_message_is_qts()
    {
        QtBleScanner scanner;
        Readings readings;
        auto scan = scanner.create_scan(readings.callback());
        QCOMPARE(mock().add_adapter(), hci0);
        QVERIFY(mock().set_property(hci0, adapter1, QStringLiteral("Powered"), false));
        QCOMPARE(start(*scan), qtble::Session::message_for(QBluetoothDeviceDiscoveryAgent::PoweredOffError,
                                                             QStringLiteral("Device is powered off")));
    }
};

QTEST_GUILESS_MAIN(TestQtBackend)
#include "test_qt_backend.moc"
