// The BlueZ backend against python3-dbusmock's bluez5 template: what counts
// as an advertisement, the discovery filter and the calls that carry it, one
// discovery shared by overlapping users, and the failures of a start.
#include "backend_contract.h"
#include "ble/bluez/bluez_ble_scanner.h"
#include "ble/bluez/bluez_messages.h"
#include "ble_test_helpers.h"
#include "support/bluez_mock_fixture.h"
#include "support/patience.h"

#include <QDBusError>
#include <QDBusObjectPath>
#include <QTest>

using namespace korvane;
using namespace korvane::test;
using korvane::bluez::BluezBleScanner;
namespace messages = korvane::bluez::messages;

namespace {

// Plays the part of a user of the scanner while a mock owns org.bluez. A test puts adapters and
// devices into the mock, creates a scan whose callback appends text lines to a Readings, starts it
// and then changes properties on the mock's side. Results are read from two ends: the lines the
// callback collected, and the method calls or match rules seen on the bus. Signals and completions
// arrive through the event loop, so checks poll up to patience_ms or wait in the start() and
// stop() helpers. To show that an event is not reported, a test sends a countable reading after it
// and compares the whole list.
const QString hci0 = QStringLiteral("/org/bluez/hci0");
const QString phone_address = QStringLiteral("AA:BB:CC:DD:EE:01");
const QString device1 = QString::fromLatin1(BluezMock::device_interface);
const QString adapter1 = QString::fromLatin1(BluezMock::adapter_interface);

// Builds the expected value in the same type as Readings::seen and the mock's call names, so that
// QCOMPARE can compare the two and print both on a mismatch.
QStringList list(std::initializer_list<const char*> items)
{
    QStringList result;
    for (const char* item : items)
        result << QString::fromUtf8(item);
    return result;
}

// Properties of a device as BlueZ would list them, with neither Name nor RSSI, so a test that
// wants them passes them in extra. The Alias is the address with dashes: "11:22:33:44:55:66" gives
// "11-22-33-44-55-66". A reading that shows this text would mean that the Alias was taken for a
// name.
QVariantMap raw_device(const QString& address, const QVariantMap& extra)
{
    QVariantMap properties{
        {QStringLiteral("Address"), address},
        {QStringLiteral("Alias"), QString(address).replace(QLatin1Char(':'), QLatin1Char('-'))},
        {QStringLiteral("Adapter"), QVariant::fromValue(QDBusObjectPath(hci0))},
    };
    // insert() replaces the value of an existing key, so an entry in extra wins over the default
    // above.
    for (auto it = extra.constBegin(); it != extra.constEnd(); ++it)
        properties.insert(it.key(), it.value());
    return properties;
}

} // namespace

// Qt Test runs each private slot as a test of its own, and a slot ending in _data supplies the
// rows for the slot of the same name. No test counts on an adapter that it did not add itself.
class TestBluezBackend : public BluezMockFixture {
    Q_OBJECT

private slots:
    // What the Qt backend promises too.
    void contract_data() { contract_rows(); }
    // Runs once per row of contract_rows(). The checks live in a template, instantiated here with
    // this backend's scanner type and the mock that the promise is tried against.
    void contract()
    {
        QFETCH(Contract, promise);
        check_contract<BluezBleScanner>(mock(), promise);
    }

    // Follows one device through the kinds of change that count as an advertisement and one that
    // does not. The expected lists are cumulative until seen is cleared, so a missing, doubled or
    // reordered report fails the comparison.
    void every_rssi_change_reaches_the_callback_with_the_name()
    {
        QCOMPARE(mock().add_adapter(), hci0);
        const QString phone = mock().add_device(QStringLiteral("hci0"), phone_address, QStringLiteral("Phone"));
        QVERIFY(!phone.isEmpty());

        BluezBleScanner scanner;
        Readings readings;
        auto scan = scanner.create_scan(readings.callback());
        QCOMPARE(start(*scan), QString());

        // Repeated values are advertisements too.
        QVERIFY(mock().set_rssi(phone, -60));
        // The value stays at -60 here, yet a second "Phone -60" is expected. A backend that
        // compared with the last value before reporting would lose it.
        QVERIFY(mock().set_rssi(phone, -60));
        QVERIFY(mock().set_rssi(phone, -71));
        QTRY_COMPARE_WITH_TIMEOUT(readings.seen, list({"Phone -60", "Phone -60", "Phone -71"}), patience_ms);

        // ManufacturerData and ServiceData updates count, with the current RSSI.
        QVERIFY(mock().set_manufacturer_data(phone, 0x004c, QByteArray("\x02\x15", 2)));
        // The same bytes again, which must still count. The two ManufacturerData updates and the
        // ServiceData update below carry no RSSI of their own, so each adds one more "Phone -71",
        // the last value heard.
        QVERIFY(mock().set_manufacturer_data(phone, 0x004c, QByteArray("\x02\x15", 2)));
        QVERIFY(mock().set_property(phone, device1, QStringLiteral("ServiceData"),
                                    BluezMock::service_data(QStringLiteral("0000feaa-0000-1000-8000-00805f9b34fb"), "x")));
        QTRY_COMPARE_WITH_TIMEOUT(readings.seen,
                                  list({"Phone -60", "Phone -60", "Phone -71", "Phone -71", "Phone -71", "Phone -71"}),
                                  patience_ms);

        // Other properties are not advertisements.
        readings.seen.clear();
        // Sent before the -50 reading. If Connected counted, a "Phone -71" line would stand in
        // front of "Phone -50".
        QVERIFY(mock().set_property(phone, device1, QStringLiteral("Connected"), true));
        QVERIFY(mock().set_rssi(phone, -50));
        QTRY_COMPARE_WITH_TIMEOUT(readings.seen, list({"Phone -50"}), patience_ms);

        // Once stopped, the backend no longer listens to BlueZ: a later
        // change cannot reach it.
        QCOMPARE(stop(*scan), QString());
        // The rules may still be on the bus when the stop completes, so this waits for them to go.
        // Without the wait, the reading sent next could still be delivered.
        QTRY_COMPARE_WITH_TIMEOUT(bluez_match_rules(mock()), QStringList(), patience_ms);
        QVERIFY(mock().set_rssi(phone, -49));
        // Compared at once, without polling: with no match rule left there is no signal to wait
        // for.
        QCOMPARE(readings.seen, list({"Phone -50"}));
    }

    // Three readings sample the name after three changes. The new Alias leaves "Phone" in place,
    // the new Name gives "Phone 2", and the invalidated Name leaves "-", which Readings prints
    // when the name is unset. Falling back to the Alias would show "Telefon Ani" in the last line.
    void the_name_is_the_current_name_and_never_the_alias()
    {
        mock().add_adapter();
        const QString phone = mock().add_device(QStringLiteral("hci0"), phone_address, QStringLiteral("Phone"));
        BluezBleScanner scanner;
        Readings readings;
        auto scan = scanner.create_scan(readings.callback());
        QCOMPARE(start(*scan), QString());

        QVERIFY(mock().set_property(phone, device1, QStringLiteral("Alias"), QStringLiteral("Telefon Ani")));
        QVERIFY(mock().set_rssi(phone, -61));
        QVERIFY(mock().set_property(phone, device1, QStringLiteral("Name"), QStringLiteral("Phone 2")));
        QVERIFY(mock().set_rssi(phone, -62));
        // An invalidation says that the old value no longer holds without giving a new one, so the
        // backend has to forget "Phone 2" instead of keeping it.
        QVERIFY(mock().invalidate(phone, device1, {QStringLiteral("Name")}));
        QVERIFY(mock().set_rssi(phone, -63));
        QTRY_COMPARE_WITH_TIMEOUT(readings.seen, list({"Phone -61", "Phone 2 -62", "- -63"}), patience_ms);
    }

    // Walks through the cases where BlueZ mentions a device without a radio report behind it. Each
    // step ends in a real reading, and seen keeps growing, so a false report from an earlier step
    // shows up in the next comparison.
    void invalidations_unnamed_and_silent_devices()
    {
        mock().add_adapter();
        const QString phone = mock().add_device(QStringLiteral("hci0"), phone_address, QStringLiteral("Phone"));
        BluezBleScanner scanner;
        Readings readings;
        auto scan = scanner.create_scan(readings.callback());
        QCOMPARE(start(*scan), QString());

        // An RSSI invalidation is not an advertisement, and without an RSSI a
        // ManufacturerData update is not one either.
        QVERIFY(mock().invalidate(phone, device1, {QStringLiteral("RSSI")}));
        // The invalidation above took the current RSSI away, so this update has no value to be
        // reported with. Had the old value been kept, an extra line would come before "Phone -58".
        QVERIFY(mock().set_manufacturer_data(phone, 0x004c, "a"));
        QVERIFY(mock().set_rssi(phone, -58));
        QTRY_COMPARE_WITH_TIMEOUT(readings.seen, list({"Phone -58"}), patience_ms);

        // A device that appears with an RSSI has been heard; without a Name it
        // has no name, whatever its Alias says.
        const QString unnamed = mock().add_raw_device(
            QStringLiteral("hci0"), QStringLiteral("11:22:33:44:55:66"),
            raw_device(QStringLiteral("11:22:33:44:55:66"), {{QStringLiteral("RSSI"), QVariant::fromValue<qint16>(-50)}}));
        QVERIFY(!unnamed.isEmpty());
        // The dash stands for the unset name. The object does have an Alias, which raw_device()
        // derives from its address.
        QTRY_COMPARE_WITH_TIMEOUT(readings.seen, list({"Phone -58", "- -50"}), patience_ms);

        // A device known without an RSSI is not an advertisement, even when
        // its other data change.
        const QString watch = mock().add_raw_device(
            QStringLiteral("hci0"), QStringLiteral("11:22:33:44:55:77"),
            raw_device(QStringLiteral("11:22:33:44:55:77"),
                       {{QStringLiteral("Name"), QStringLiteral("Watch")},
                        {QStringLiteral("ManufacturerData"), BluezMock::manufacturer_data(0x0006, "w")}}));
        QVERIFY(!watch.isEmpty());
        QVERIFY(mock().set_manufacturer_data(watch, 0x0006, "v"));
        // A marker: neither the arrival of the watch nor its data update gives a line, so the next
        // new line must be this one.
        QVERIFY(mock().set_rssi(phone, -57));
        QTRY_COMPARE_WITH_TIMEOUT(readings.seen, list({"Phone -58", "- -50", "Phone -57"}), patience_ms);

        // Once it has an RSSI it is heard like any other.
        QVERIFY(mock().add_property(watch, device1, QStringLiteral("RSSI"), QVariant::fromValue<qint16>(-90)));
        QVERIFY(mock().set_rssi(watch, -44));
        // There is no line for the -90 with which the property was added; the change to -44 is
        // what counts as heard.
        QTRY_COMPARE_WITH_TIMEOUT(readings.seen, list({"Phone -58", "- -50", "Phone -57", "Watch -44"}), patience_ms);

        // Devices known before the scan started, RSSI and all, are not heard.
        QCOMPARE(stop(*scan), QString());
        readings.seen.clear();
        // All three devices now have an RSSI in BlueZ's object list. If the restarted scan took
        // that list for readings, lines for them would appear before "Phone -56".
        QCOMPARE(start(*scan), QString());
        QVERIFY(mock().set_rssi(phone, -56));
        QTRY_COMPARE_WITH_TIMEOUT(readings.seen, list({"Phone -56"}), patience_ms);
    }

    void devices_of_other_adapters_are_not_reported()
    {
        // hci1 is added first on purpose. A backend that took adapters in the order of their
        // arrival would pick it, and the call lists below would be swapped.
        mock().add_adapter(QStringLiteral("hci1"));
        mock().add_adapter(QStringLiteral("hci0"));
        const QString phone = mock().add_device(QStringLiteral("hci0"), phone_address, QStringLiteral("Phone"));
        const QString other = mock().add_device(QStringLiteral("hci1"), QStringLiteral("AA:BB:CC:DD:EE:02"),
                                                QStringLiteral("Other"));
        BluezBleScanner scanner;
        Readings readings;
        auto scan = scanner.create_scan(readings.callback());
        QCOMPARE(start(*scan), QString());

        // The adapter whose path sorts first runs the discovery.
        QCOMPARE(mock().call_names(hci0), list({"SetDiscoveryFilter", "StartDiscovery"}));
        QCOMPARE(mock().call_names(QStringLiteral("/org/bluez/hci1")), QStringList());

        // Sent before the phone's reading, so it would already be in the list when "Phone -41"
        // arrives.
        QVERIFY(mock().set_rssi(other, -40));
        QVERIFY(mock().set_rssi(phone, -41));
        QTRY_COMPARE_WITH_TIMEOUT(readings.seen, list({"Phone -41"}), patience_ms);
    }

    // Checks the exact sequence of adapter calls over two runs of the same scan. The first run
    // ends with a stop, the second with the destruction of the scan.
    void the_filter_comes_first_and_the_last_stop_ends_discovery()
    {
        mock().add_adapter();
        BluezBleScanner scanner;
        Readings readings;
        auto scan = scanner.create_scan(readings.callback());
        QCOMPARE(start(*scan), QString());

        const QList<MockCall> calls = mock().calls(hci0);
        QCOMPARE(calls.size(), 2);
        QCOMPARE(calls.at(0).method, QStringLiteral("SetDiscoveryFilter"));
        QCOMPARE(calls.at(1).method, QStringLiteral("StartDiscovery"));
        // The mock logs the argument as it came off the bus; filter_of() unpacks it into a map,
        // whose keys come out sorted. The comparison of the keys therefore does not depend on the
        // order in which the backend filled them in.
        const QVariantMap filter = filter_of(calls.at(0));
        // No DuplicateData: BlueZ would repeat the data properties with every report.
        QCOMPARE(filter.keys(), list({"RSSI", "Transport"}));
        QCOMPARE(filter.value(QStringLiteral("Transport")).toString(), QStringLiteral("le"));
        // int16, as BlueZ requires.
        QCOMPARE(filter.value(QStringLiteral("RSSI")).metaType(), QMetaType::fromType<short>());
        QCOMPARE(filter.value(QStringLiteral("RSSI")).toInt(), -127);

        QCOMPARE(stop(*scan), QString());
        QCOMPARE(mock().call_names(hci0), list({"SetDiscoveryFilter", "StartDiscovery", "StopDiscovery"}));

        // A stopped scan starts again the same way.
        QCOMPARE(start(*scan), QString());
        // The filter is sent again before the second StartDiscovery; it is not assumed to have
        // outlived the stop.
        QCOMPARE(mock().call_names(hci0), list({"SetDiscoveryFilter", "StartDiscovery", "StopDiscovery",
                                                "SetDiscoveryFilter", "StartDiscovery"}));
        // Destroying a running scan stops it too.
        scan.reset();
        // A destructor has no completion to wait for, so this polls the log until the sixth call
        // joins the five above.
        QTRY_COMPARE_WITH_TIMEOUT(mock().call_names(hci0).size(), 6, patience_ms);
        QCOMPARE(mock().call_names(hci0).last(), QStringLiteral("StopDiscovery"));
    }

    // Looks at the match rules on the bus, not at the readings. A subscription left behind would
    // keep waking the process although no callback runs, and the readings would not show it.
    void bluez_signals_reach_the_process_only_while_it_scans()
    {
        mock().add_adapter();
        const auto bluez_rules = [this] { return bluez_match_rules(mock()); };
        QCOMPARE(bluez_rules(), QStringList());
        BluezBleScanner scanner;
        Readings readings;
        auto scan = scanner.create_scan(readings.callback());
        QCOMPARE(start(*scan), QString());
        // The number of subscriptions the backend makes for one scan. It has to be changed
        // together with them. No polling is needed, since the rules are expected to be in place
        // once the start has completed.
        QCOMPARE(bluez_rules().size(), 3);
        QCOMPARE(stop(*scan), QString());
        QTRY_COMPARE_WITH_TIMEOUT(bluez_rules(), QStringList(), patience_ms);
    }

    void a_discovery_and_a_later_scan_share_one_discovery()
    {
        mock().add_adapter();
        BluezBleScanner scanner;
        std::optional<DiscoveryResult> result;
        // The discovery begins first and lasts half a second, and the scan is started while it
        // runs. The callback writes to result by reference, so result is declared outside it and
        // outlives the wait.
        scanner.discover(0.5, [&](const DiscoveryResult& r) { result = r; });
        Readings readings;
        auto scan = scanner.create_scan(readings.callback());
        QCOMPARE(start(*scan), QString());
        QTRY_VERIFY_WITH_TIMEOUT(result.has_value(), patience_ms);
        QCOMPARE(result->error, BleError());
        // The mock has an adapter but no devices, so a successful discovery has nothing to name.
        QCOMPARE(result->names, QList<std::optional<QString>>());
        // The discovery has ended by now, yet there is no StopDiscovery, because the scan still
        // needs the one that runs. That call follows the scan's own stop below.
        QCOMPARE(mock().call_names(hci0), list({"SetDiscoveryFilter", "StartDiscovery"}));
        QCOMPARE(stop(*scan), QString());
        QCOMPARE(mock().call_names(hci0), list({"SetDiscoveryFilter", "StartDiscovery", "StopDiscovery"}));
    }

    // The second start() is called before the event loop has run again, so the first one is still
    // waiting for replies. Both must complete from a single SetDiscoveryFilter and StartDiscovery.
    void scans_starting_together_start_discovery_once()
    {
        mock().add_adapter();
        BluezBleScanner scanner;
        Readings first_readings;
        Readings second_readings;
        auto first = scanner.create_scan(first_readings.callback());
        auto second = scanner.create_scan(second_readings.callback());
        std::optional<BleError> first_started;
        std::optional<BleError> second_started;
        first->start([&](const BleError& error) { first_started = error; });
        second->start([&](const BleError& error) { second_started = error; });
        QTRY_VERIFY_WITH_TIMEOUT(first_started.has_value() && second_started.has_value(), patience_ms);
        QCOMPARE(*first_started, BleError());
        QCOMPARE(*second_started, BleError());
        QCOMPARE(stop(*first), QString());
        // The first stop succeeds without a call to BlueZ, as the second scan is still running.
        QCOMPARE(mock().call_names(hci0), list({"SetDiscoveryFilter", "StartDiscovery"}));
        QCOMPARE(stop(*second), QString());
        QCOMPARE(mock().call_names(hci0), list({"SetDiscoveryFilter", "StartDiscovery", "StopDiscovery"}));
    }

    // Calls start() and stop() back to back, with no event loop between them, so the stop finds
    // the start unfinished.
    void a_stop_while_the_start_is_pending()
    {
        mock().add_adapter();
        BluezBleScanner scanner;
        Readings readings;
        auto scan = scanner.create_scan(readings.callback());
        std::optional<BleError> started;
        std::optional<BleError> stopped;
        scan->start([&](const BleError& error) { started = error; });
        scan->stop([&](const BleError& error) { stopped = error; });
        QTRY_VERIFY_WITH_TIMEOUT(started.has_value() && stopped.has_value(), patience_ms);
        // The stop has to succeed. For the start it is enough that its completion ran; the test
        // leaves its result open.
        QCOMPARE(*stopped, BleError());
        // Nobody wants the discovery that the start began.
        QTRY_COMPARE_WITH_TIMEOUT(mock().call_names(hci0),
                                  list({"SetDiscoveryFilter", "StartDiscovery", "StopDiscovery"}), patience_ms);
    }

    void the_discovery_reports_each_device_heard_once()
    {
        mock().add_adapter();
        const QString phone = mock().add_device(QStringLiteral("hci0"), phone_address, QStringLiteral("Phone"));
        // Known before the discovery and given no reading during it, so it must be missing from
        // the result.
        mock().add_device(QStringLiteral("hci0"), QStringLiteral("AA:BB:CC:DD:EE:03"), QStringLiteral("Silent"));
        BluezBleScanner scanner;
        std::optional<DiscoveryResult> result;
        // Long enough for the test to announce and advertise everything on a busy machine.
        scanner.discover(6.0, [&](const DiscoveryResult& r) { result = r; });
        // Waits until StartDiscovery is in the log, because the readings below are meant to fall
        // within the discovery.
        QTRY_COMPARE_WITH_TIMEOUT(mock().call_names(hci0), list({"SetDiscoveryFilter", "StartDiscovery"}), patience_ms);
        QVERIFY(mock().set_rssi(phone, -70));
        QVERIFY(mock().set_rssi(phone, -71));
        mock().add_raw_device(QStringLiteral("hci0"), QStringLiteral("11:22:33:44:55:66"),
                              raw_device(QStringLiteral("11:22:33:44:55:66"),
                                         {{QStringLiteral("RSSI"), QVariant::fromValue<qint16>(-50)}}));
        mock().add_device(QStringLiteral("hci0"), QStringLiteral("AA:BB:CC:DD:EE:04"), QStringLiteral("Tag"));
        QTRY_VERIFY_WITH_TIMEOUT(result.has_value(), patience_ms);
        QCOMPARE(result->error, BleError());
        // Names in the order the devices were first heard. The phone had two readings and appears
        // once, the raw device has no Name and gives an unset entry, and the tag counts through
        // its arrival during the discovery, without a later change.
        QCOMPARE(result->names,
                 (QList<std::optional<QString>>{QStringLiteral("Phone"), std::nullopt, QStringLiteral("Tag")}));
        QTRY_COMPARE_WITH_TIMEOUT(mock().call_names(hci0),
                                  list({"SetDiscoveryFilter", "StartDiscovery", "StopDiscovery"}), patience_ms);
    }

    void no_service_fails_the_start()
    {
        // With the mock gone, org.bluez has no owner on the private bus.
        QVERIFY(mock().stop());
        BluezBleScanner scanner;
        Readings readings;
        auto scan = scanner.create_scan(readings.callback());
        QCOMPARE(start(*scan), messages::no_service());
        // start_cause() starts the scan again, so this also checks that a second attempt fails in
        // the same way as the first.
        QCOMPARE(start_cause(*scan), BleCause::no_service);

        std::optional<DiscoveryResult> result;
        scanner.discover(5.0, [&](const DiscoveryResult& r) { result = r; });
        QTRY_VERIFY_WITH_TIMEOUT(result.has_value(), patience_ms);
        QCOMPARE(result->error, BleError(messages::no_service(), BleCause::no_service));
        QVERIFY(result->names.isEmpty());
    }

    // Two failed starts are followed by a successful one on the same object, so a failure must
    // leave nothing behind that blocks a later start.
    void no_adapter_fails_the_start()
    {
        BluezBleScanner scanner;
        Readings readings;
        auto scan = scanner.create_scan(readings.callback());
        QCOMPARE(start(*scan), messages::no_adapter());
        QCOMPARE(start_cause(*scan), BleCause::no_adapter);

        // The same scan starts once there is an adapter.
        mock().add_adapter();
        QCOMPARE(start(*scan), QString());
    }

    void a_powered_off_adapter_fails_the_start()
    {
        mock().add_adapter();
        QVERIFY(mock().set_property(hci0, adapter1, QStringLiteral("Powered"), false));
        BluezBleScanner scanner;
        Readings readings;
        auto scan = scanner.create_scan(readings.callback());
        QCOMPARE(start(*scan), messages::powered_off(hci0));
        QCOMPARE(start_cause(*scan), BleCause::powered_off);
        // The adapter got no call at all: the start fails on the Powered property, before the
        // filter is sent.
        QCOMPARE(mock().call_names(hci0), QStringList());
    }

    // One row per refused call. The signature column holds the D-Bus input signature of the
    // replaced method, a{sv} for the filter and empty for StartDiscovery. NotReady and
    // NotAuthorized map to causes of their own, while Failed is an example of an error that ends
    // up as other.
    void errors_of_bluez_fail_the_start_with_their_name_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("signature");
        QTest::addColumn<QString>("name");
        QTest::addColumn<BleCause>("cause");
        const QString not_ready = QStringLiteral("org.bluez.Error.NotReady");
        QTest::newRow("SetDiscoveryFilter") << QStringLiteral("SetDiscoveryFilter") << QStringLiteral("a{sv}")
                                            << not_ready << BleCause::powered_off;
        QTest::newRow("StartDiscovery") << QStringLiteral("StartDiscovery") << QString() << not_ready
                                        << BleCause::powered_off;
        QTest::newRow("StartDiscovery, not authorized") << QStringLiteral("StartDiscovery") << QString()
                                                        << QStringLiteral("org.bluez.Error.NotAuthorized")
                                                        << BleCause::no_permission;
        QTest::newRow("StartDiscovery, failed") << QStringLiteral("StartDiscovery") << QString()
                                                << QStringLiteral("org.bluez.Error.Failed") << BleCause::other;
    }

    void errors_of_bluez_fail_the_start_with_their_name()
    {
        QFETCH(QString, method);
        QFETCH(QString, signature);
        QFETCH(QString, name);
        QFETCH(BleCause, cause);
        mock().add_adapter();
        // The mock runs this text as the body of the method, so the call is answered with a D-Bus
        // error that has the name from the row and the message "Resource Not Ready".
        QVERIFY(mock().replace_method(
            hci0, adapter1, method, signature,
            QStringLiteral("raise dbus.exceptions.DBusException('Resource Not Ready', name='%1')").arg(name)));
        BluezBleScanner scanner;
        Readings readings;
        auto scan = scanner.create_scan(readings.callback());
        // await_error() instead of start(), since the text alone would drop the cause that is
        // checked at the end.
        const auto outcome = await_error([&](BleCompletion done) { scan->start(std::move(done)); });
        QVERIFY(outcome.has_value());
        // The first star opens the optional outcome, the second the text of the error. For a row
        // with StartDiscovery and NotReady the text ends in "StartDiscovery:
        // org.bluez.Error.NotReady (Resource Not Ready)".
        QCOMPARE(**outcome, QStringLiteral("BlueZ odrzucił %1: %2 (Resource Not Ready)").arg(method, name));
        // The window tells the user what the refusal means.
        QCOMPARE(outcome->cause(), cause);
    }

    void the_failures_tell_their_causes_apart()
    {
        const QStringList texts{
            messages::no_system_bus(QStringLiteral("x")),
            messages::no_service(),
            messages::no_adapter(),
            messages::powered_off(hci0),
            messages::bluez_error(QStringLiteral("StartDiscovery"),
                                  QDBusError(QDBusError::Other, QStringLiteral("Resource Not Ready"))),
        };
        for (int i = 0; i < texts.size(); ++i) {
            QVERIFY(!texts.at(i).isEmpty());
            // Starting at i + 1 compares each pair once and no text with itself: ten pairs for
            // five texts.
            for (int j = i + 1; j < texts.size(); ++j)
                QVERIFY2(texts.at(i) != texts.at(j), qPrintable(texts.at(i)));
        }
        // The text has to tell the user which adapter is off.
        QVERIFY(messages::powered_off(hci0).contains(QStringLiteral("hci0")));
    }

    void a_discovery_bluez_still_holds_is_ended_and_started_afresh()
    {
        mock().add_adapter();
        // The first StartDiscovery says this client already discovers.
        QVERIFY(mock().replace_method(hci0, adapter1, QStringLiteral("StartDiscovery"), QString(), QStringLiteral(R"(
self.starts = getattr(self, 'starts', 0) + 1
if self.starts == 1:
    raise dbus.exceptions.DBusException('Operation already in progress', name='org.bluez.Error.InProgress')
)")));
        BluezBleScanner scanner;
        Readings readings;
        auto scan = scanner.create_scan(readings.callback());
        QCOMPARE(start(*scan), QString());
        // The backend answers InProgress with a StopDiscovery and then repeats the whole sequence,
        // filter included. The counter in the mock lets the second StartDiscovery through, so the
        // caller sees a plain success.
        QCOMPARE(mock().call_names(hci0), list({"SetDiscoveryFilter", "StartDiscovery", "StopDiscovery",
                                                "SetDiscoveryFilter", "StartDiscovery"}));
    }
};

// Makes a main() with a QCoreApplication, which gives QtDBus its event loop without needing a
// display.
QTEST_GUILESS_MAIN(TestBluezBackend)
#include "test_bluez_backend.moc"
