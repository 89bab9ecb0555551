#pragma once

// What every BLE backend promises its users, whichever stack it stands on,
// checked against the BlueZ mock. Each backend's test runs the same table of
// cases on its own scanner type:
//
//     void contract_data() { contract_rows(); }
//     void contract() { QFETCH(Contract, promise); check_contract<Scanner>(mock(), promise, way); }
#include "ble/ble_scanner.h"
#include "ble_test_helpers.h"
#include "support/bluez_mock.h"
#include "support/manual_clock.h"
#include "support/patience.h"

#include <QTest>

#include <optional>

namespace korvane::test {

enum class Contract { hears_every_change, a_stopped_scan_hears_nothing, a_scan_and_a_discovery_share, start_failures };

// What a backend's stack does its own way.
struct BackendWay {
    // Reports only what the mock sends and calls BlueZ for nothing else, so
    // readings and adapter calls can be compared whole. Qt Bluetooth also
    // reports the devices it already knows and calls BlueZ for itself.
    bool exact = true;
};

inline void contract_rows();

namespace contract_detail {

inline const QString hci0 = QStringLiteral("/org/bluez/hci0");
inline const QString phone_address = QStringLiteral("AA:BB:CC:DD:EE:01");

inline QString add_phone(BluezMock& mock)
{
    return mock.add_device(QStringLiteral("hci0"), phone_address, QStringLiteral("Phone"));
}

template <typename Scanner>
void hears_every_change(BluezMock& mock)
{
    QCOMPARE(mock.add_adapter(), hci0);
    const QString phone = add_phone(mock);
    Scanner scanner;
    Readings readings;
    auto scan = scanner.create_scan(readings.callback());
    QCOMPARE(start(*scan), QString());
    QVERIFY(mock.call_names(hci0).contains(QStringLiteral("StartDiscovery")));

    for (int rssi : {-61, -62, -61}) {
        const int before = readings.seen.count(QStringLiteral("Phone %1").arg(rssi));
        QVERIFY(mock.set_rssi(phone, rssi));
        // Qt Bluetooth may report one change more than once.
        QTRY_VERIFY_WITH_TIMEOUT(readings.seen.count(QStringLiteral("Phone %1").arg(rssi)) > before, patience_ms);
    }
}

template <typename Scanner>
void a_stopped_scan_hears_nothing(BluezMock& mock)
{
    QCOMPARE(mock.add_adapter(), hci0);
    const QString phone = add_phone(mock);
    Scanner scanner;
    Readings readings;
    auto scan = scanner.create_scan(readings.callback());
    QCOMPARE(start(*scan), QString());
    QVERIFY(mock.set_rssi(phone, -50));
    QTRY_VERIFY_WITH_TIMEOUT(readings.seen.contains(QStringLiteral("Phone -50")), patience_ms);

    QCOMPARE(stop(*scan), QString());
    QTRY_COMPARE_WITH_TIMEOUT(mock.call_names(hci0).count(QStringLiteral("StopDiscovery")), 1, patience_ms);
    const QStringList heard = readings.seen;
    // A scan of another backend object hears the next change: by then it
    // has reached this process, and the stopped scan did not take it.
    Scanner witness_scanner;
    Readings witness;
    auto witness_scan = witness_scanner.create_scan(witness.callback());
    QCOMPARE(start(*witness_scan), QString());
    QVERIFY(mock.set_rssi(phone, -49));
    QTRY_VERIFY_WITH_TIMEOUT(witness.seen.contains(QStringLiteral("Phone -49")), patience_ms);
    QCOMPARE(readings.seen, heard);
}

template <typename Scanner>
void a_scan_and_a_discovery_share(BluezMock& mock, const BackendWay& way)
{
    const QStringList filter_and_start{QStringLiteral("SetDiscoveryFilter"), QStringLiteral("StartDiscovery")};
    QCOMPARE(mock.add_adapter(), hci0);
    const QString phone = add_phone(mock);
    ManualClock clock;
    Scanner scanner(clock);
    Readings readings;
    auto scan = scanner.create_scan(readings.callback());
    QCOMPARE(start(*scan), QString());

    std::optional<DiscoveryResult> result;
    scanner.discover(4.0, [&](const DiscoveryResult& r) { result = r; });
    QVERIFY(mock.set_rssi(phone, -66));
    // Both users hear each advertisement: the scan's reading is the
    // discovery's too. The window ends on the clock, not before.
    QTRY_VERIFY_WITH_TIMEOUT(readings.seen.contains(QStringLiteral("Phone -66")), patience_ms);
    clock.advance(4.0 - 1.0 / 1024);
    QVERIFY(!result);
    clock.advance(1.0 / 1024);
    QVERIFY(result);
    QCOMPARE(result->error, BleError());
    QCOMPARE(result->names, (QList<std::optional<QString>>{QStringLiteral("Phone")}));
    // One discovery for both, and the discovery's end leaves the scan running.
    QCOMPARE(mock.call_names(hci0).count(QStringLiteral("StartDiscovery")), 1);
    QCOMPARE(mock.call_names(hci0).count(QStringLiteral("StopDiscovery")), 0);
    if (way.exact) {
        QCOMPARE(readings.seen, QStringList{QStringLiteral("Phone -66")});
        QCOMPARE(mock.call_names(hci0), filter_and_start);
    }
    QVERIFY(mock.set_rssi(phone, -67));
    QTRY_VERIFY_WITH_TIMEOUT(readings.seen.contains(QStringLiteral("Phone -67")), patience_ms);
    if (way.exact)
        QCOMPARE(readings.seen, (QStringList{QStringLiteral("Phone -66"), QStringLiteral("Phone -67")}));

    QCOMPARE(stop(*scan), QString());
    QTRY_COMPARE_WITH_TIMEOUT(mock.call_names(hci0).count(QStringLiteral("StopDiscovery")), 1, patience_ms);
    if (way.exact)
        QCOMPARE(mock.call_names(hci0), filter_and_start + QStringList{QStringLiteral("StopDiscovery")});
}

template <typename Scanner>
void start_failures(BluezMock& mock)
{
    Scanner scanner;
    Readings readings;
    auto scan = scanner.create_scan(readings.callback());
    const auto no_adapter = start(*scan);
    QVERIFY(no_adapter.has_value());
    QVERIFY2(!no_adapter->isEmpty(), "a start without an adapter must fail");

    QCOMPARE(mock.add_adapter(), hci0);
    QVERIFY(mock.set_property(hci0, QString::fromLatin1(BluezMock::adapter_interface), QStringLiteral("Powered"), false));
    const auto powered_off = start(*scan);
    QVERIFY(powered_off.has_value());
    QVERIFY2(!powered_off->isEmpty(), "a start on a powered-off adapter must fail");
    QCOMPARE(start_cause(*scan), BleCause::powered_off);

    // The same scan starts once the adapter is on.
    QVERIFY(mock.set_property(hci0, QString::fromLatin1(BluezMock::adapter_interface), QStringLiteral("Powered"), true));
    QCOMPARE(start(*scan), QString());
}

} // namespace contract_detail

template <typename Scanner>
void check_contract(BluezMock& mock, Contract promise, const BackendWay& way = {})
{
    using namespace contract_detail;
    switch (promise) {
    case Contract::hears_every_change: hears_every_change<Scanner>(mock); break;
    case Contract::a_stopped_scan_hears_nothing: a_stopped_scan_hears_nothing<Scanner>(mock); break;
    case Contract::a_scan_and_a_discovery_share: a_scan_and_a_discovery_share<Scanner>(mock, way); break;
    case Contract::start_failures: start_failures<Scanner>(mock); break;
    }
}

} // namespace korvane::test

Q_DECLARE_METATYPE(korvane::test::Contract)

namespace korvane::test {

inline void contract_rows()
{
    QTest::addColumn<Contract>("promise");
    QTest::newRow("a scan hears every change of the signal") << Contract::hears_every_change;
    QTest::newRow("a stopped scan hears nothing more") << Contract::a_stopped_scan_hears_nothing;
    QTest::newRow("a scan and a discovery share one discovery") << Contract::a_scan_and_a_discovery_share;
    QTest::newRow("a start fails without an adapter and on a powered-off one") << Contract::start_failures;
}

} // namespace korvane::test
