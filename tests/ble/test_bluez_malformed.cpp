// What the owner of org.bluez may send that does not fit BlueZ's API:
// signals and replies of the wrong D-Bus type, property values of the wrong
// type, empty arrays, huge names and RSSI values that no radio reports. The
// backend survives each, takes nothing from it, logs each kind once, and
// still hears the well-formed advertisements that follow.
#include "ble/bluez/bluez_ble_scanner.h"
#include "ble/bluez/bluez_messages.h"
#include "ble_test_helpers.h"
#include "support/bluez_mock_fixture.h"
#include "support/captured_stdout.h"
#include "support/patience.h"

#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QTest>

using namespace korvane;
using namespace korvane::test;
using korvane::bluez::BluezBleScanner;
using korvane::bluez::Rejection;
namespace messages = korvane::bluez::messages;

namespace {

using StringMap = QMap<QString, QString>;        // a{ss}
using StringMaps = QMap<QString, StringMap>;     // a{sa{ss}}
using InterfaceMap = QMap<QString, QVariantMap>; // a{sa{sv}}

// Feeds the scanner hand-made D-Bus data along three routes: signals, the GetManagedObjects reply
// at the start of a scan, and the GetAll reply for a device it does not know yet. Data tables pair
// each input with the exact log lines expected for it. A test captures stdout, lets the mock send
// the input, follows it with a good reading where a scan runs, and compares both the readings and
// the "[BLE]" lines. The expected lines are built with the backend's own messages functions, so
// they check the kind, source and detail of a rejection and not its wording.
const QString root = QStringLiteral("/");
const QString hci0 = QStringLiteral("/org/bluez/hci0");
const QString phone_address = QStringLiteral("AA:BB:CC:DD:EE:01");
const QString phone_path = QStringLiteral("/org/bluez/hci0/dev_AA_BB_CC_DD_EE_01");
const QString stranger_address = QStringLiteral("11:22:33:44:55:66");
const QString stranger_path = QStringLiteral("/org/bluez/hci0/dev_11_22_33_44_55_66");
const QString device1 = QString::fromLatin1(BluezMock::device_interface);
const QString adapter1 = QString::fromLatin1(BluezMock::adapter_interface);
const QString object_manager = QStringLiteral("org.freedesktop.DBus.ObjectManager");
const QString properties = QStringLiteral("org.freedesktop.DBus.Properties");

// Gives the value the D-Bus type o. A bare QString would be sent as s, which is what the rows with
// a wrong path type do on purpose.
QVariant object_path(const QString& path)
{
    return QVariant::fromValue(QDBusObjectPath(path));
}

// The a{sa{sv}} argument of InterfacesAdded, with Device1 as its one interface.
QVariant device_interfaces(const QVariantMap& device_properties)
{
    return QVariant::fromValue(InterfaceMap{{device1, device_properties}});
}

// BlueZ's type for RSSI is int16. A plain int such as -40 would travel as an int32, and the
// backend refuses that type even though the number is plausible.
QVariant rssi(int dbm)
{
    return QVariant::fromValue(static_cast<qint16>(dbm));
}

// Adds one variant layer. Values of an a{sv} map already sit in a variant each, so the result is a
// variant within a variant.
QVariant variant(const QVariant& value)
{
    return QVariant::fromValue(QDBusVariant(value));
}

// The log line for one kind of thing left out.
QString ignored(Rejection::Kind kind, const QString& source, const QString& detail)
{
    // The prefix is the one by which the tests later pick the backend's lines out of the captured
    // output.
    return QStringLiteral("[BLE] ") + messages::ignored(Rejection{kind, source, detail});
}

// For a signal whose signature as a whole is wrong; the detail is the signature that arrived.
QString ignored_message(const QString& member, const QString& signature)
{
    return ignored(Rejection::Kind::message, member, signature);
}

// For one property of the wrong type inside a well-formed message; the detail is the type of that
// value.
QString ignored_value(const QString& property, const QString& signature)
{
    return ignored(Rejection::Kind::value, property, signature);
}

// Keeps the matching lines in their order, so that other output on stdout does not disturb an
// exact comparison.
QStringList lines_with(const QStringList& lines, const QString& part)
{
    QStringList found;
    for (const QString& line : lines)
        if (line.contains(part))
            found << line;
    return found;
}

// Has an RSSI of -70 but no Name. A test can thus tell whether a name was learnt from elsewhere,
// and a reading of -70 would show that the object's mere presence was taken for an advertisement.
// Entries in extra replace the defaults.
QVariantMap raw_device(const QString& address, const QVariantMap& extra)
{
    QVariantMap result{
        {QStringLiteral("Address"), address},
        {QStringLiteral("Adapter"), object_path(hci0)},
        {QStringLiteral("RSSI"), rssi(-70)},
    };
    for (auto it = extra.constBegin(); it != extra.constEnd(); ++it)
        result.insert(it.key(), it.value());
    return result;
}

} // namespace

class TestBluezMalformed : public BluezMockFixture {
    Q_OBJECT

    // A running scan, with the phone known to BlueZ and to the scan.
    struct Scanning {
        // Members are destroyed in reverse order: first the scan, then the scanner, then the
        // readings and notices. The callbacks hold pointers to those last two, so they must stay
        // declared first, and a Scanning must not be moved or copied once its scan is set up.
        Notices notices;
        Readings readings;
        BluezBleScanner scanner;
        std::unique_ptr<ContinuousScan> scan;
    };

    // Fills an object owned by the caller, because the callbacks point into it. A failing QCOMPARE
    // returns from this helper alone, so the caller has to check currentTestFailed() before going
    // on.
    void start_phone_scan(Scanning& scanning)
    {
        // Set before the start, so that a notice sent during the start is recorded too.
        scanning.scanner.set_scanning_observer(scanning.notices.observer());
        QCOMPARE(mock().add_adapter(), hci0);
        QCOMPARE(mock().add_device(QStringLiteral("hci0"), phone_address, QStringLiteral("Phone")), phone_path);
        scanning.scan = scanning.scanner.create_scan(scanning.readings.callback());
        QCOMPARE(start(*scanning.scan), QString());
    }

public:
    TestBluezMalformed()
    {
        // The types of the malformed arguments, sent as they are.
        qDBusRegisterMetaType<StringMap>();
        // QtDBus can send a custom map type only after it has been registered. The constructor
        // runs before the first test, so the emit calls can rely on it.
        qDBusRegisterMetaType<StringMaps>();
        qDBusRegisterMetaType<InterfaceMap>();
    }

private slots:
    // Each row is one signal: where it comes from, its signature, its arguments, and the log lines
    // it may cause. An empty logged list means that the signal is well-formed and must pass in
    // silence.
    void malformed_signals_are_ignored_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("interface");
        QTest::addColumn<QString>("member");
        QTest::addColumn<QString>("signature");
        QTest::addColumn<QVariantList>("arguments");
        QTest::addColumn<QStringList>("logged");

        const QString added = QStringLiteral("InterfacesAdded");
        const QString removed = QStringLiteral("InterfacesRemoved");
        const QString changed = QStringLiteral("PropertiesChanged");
        // A believable device with a strong signal. If the backend took any of it, "Phone -40"
        // would appear in front of the "Phone -60" that the test waits for.
        const QVariantMap near_phone{{QStringLiteral("Name"), QStringLiteral("Phone")},
                                     {QStringLiteral("RSSI"), rssi(-40)}};

        // Signals of the wrong D-Bus type.
        QTest::newRow("InterfacesAdded oa{sv}")
            << root << object_manager << added << "oa{sv}" << QVariantList{object_path(stranger_path), near_phone}
            << QStringList{ignored_message(added, QStringLiteral("oa{sv}"))};
        // The path has the right text but is a string instead of an object path.
        QTest::newRow("InterfacesAdded sa{sv}")
            << root << object_manager << added << "sa{sv}" << QVariantList{stranger_path, near_phone}
            << QStringList{ignored_message(added, QStringLiteral("sa{sv}"))};
        // The nesting is right, but the innermost values are plain strings instead of variants.
        // The text "-40" must not be parsed into a reading.
        QTest::newRow("InterfacesAdded oa{sa{ss}}")
            << root << object_manager << added << "oa{sa{ss}}"
            << QVariantList{object_path(stranger_path),
                            QVariant::fromValue(StringMaps{{device1,
                                                            {{QStringLiteral("Name"), QStringLiteral("Phone")},
                                                             {QStringLiteral("RSSI"), QStringLiteral("-40")}}}})}
            << QStringList{ignored_message(added, QStringLiteral("oa{sa{ss}}"))};
        QTest::newRow("InterfacesAdded without its interfaces")
            << root << object_manager << added << "o" << QVariantList{object_path(stranger_path)}
            << QStringList{ignored_message(added, QStringLiteral("o"))};
        // The first two arguments are as they should be. The signal is refused all the same, since
        // its signature has to match as a whole.
        QTest::newRow("InterfacesAdded with one argument too many")
            << root << object_manager << added << "oa{sa{sv}}s"
            << QVariantList{object_path(stranger_path), device_interfaces(near_phone), QStringLiteral("x")}
            << QStringList{ignored_message(added, QStringLiteral("oa{sa{sv}}s"))};
        // Names the phone's real path. If this were acted on, the phone would be forgotten and the
        // later reading would lack its name.
        QTest::newRow("InterfacesRemoved oa{sv}")
            << root << object_manager << removed << "oa{sv}" << QVariantList{object_path(phone_path), QVariantMap()}
            << QStringList{ignored_message(removed, QStringLiteral("oa{sv}"))};
        QTest::newRow("InterfacesRemoved sas")
            << root << object_manager << removed << "sas" << QVariantList{phone_path, QStringList{device1}}
            << QStringList{ignored_message(removed, QStringLiteral("sas"))};
        QTest::newRow("PropertiesChanged sa{ss}as")
            << phone_path << properties << changed << "sa{ss}as"
            << QVariantList{device1, QVariant::fromValue(StringMap{{QStringLiteral("RSSI"), QStringLiteral("-40")}}),
                            QStringList()}
            << QStringList{ignored_message(changed, QStringLiteral("sa{ss}as"))};
        // The third argument, the list of invalidated properties, is missing. The good RSSI of -40
        // in front of it must not be used.
        QTest::newRow("PropertiesChanged without invalidations")
            << phone_path << properties << changed << "sa{sv}"
            << QVariantList{device1, QVariantMap{{QStringLiteral("RSSI"), rssi(-40)}}}
            << QStringList{ignored_message(changed, QStringLiteral("sa{sv}"))};
        QTest::newRow("PropertiesChanged ia{sv}as")
            << phone_path << properties << changed << "ia{sv}as"
            << QVariantList{1, QVariantMap{{QStringLiteral("RSSI"), rssi(-40)}}, QStringList()}
            << QStringList{ignored_message(changed, QStringLiteral("ia{sv}as"))};

        // Empty arrays are well-formed and say nothing.
        QTest::newRow("InterfacesAdded with no interfaces")
            << root << object_manager << added << "oa{sa{sv}}"
            << QVariantList{object_path(stranger_path), QVariant::fromValue(InterfaceMap())} << QStringList();
        // A removal that lists no interfaces takes nothing from the phone, so its name must still
        // be known afterwards.
        QTest::newRow("InterfacesRemoved with no interfaces")
            << root << object_manager << removed << "oas" << QVariantList{object_path(phone_path), QStringList()}
            << QStringList();
        QTest::newRow("PropertiesChanged with nothing changed")
            << phone_path << properties << changed << "sa{sv}as" << QVariantList{device1, QVariantMap(), QStringList()}
            << QStringList();

        // Values of the wrong type, nested or not, and values no radio reports.
        const auto device_change = [&](const char* tag, const QVariantMap& values, const QStringList& logged) {
            // The path, signature and interface are right in all of these rows, so what is refused
            // is the value and not the message.
            QTest::newRow(tag) << phone_path << properties << changed << "sa{sv}as"
                               << QVariantList{device1, values, QStringList()} << logged;
        };
        const QString rssi_key = QStringLiteral("RSSI");
        const QString device_rssi = QStringLiteral("Device1.RSSI");
        device_change("RSSI as a string", {{rssi_key, QStringLiteral("-40")}},
                      {ignored_value(device_rssi, QStringLiteral("s"))});
        device_change("RSSI as an int32", {{rssi_key, -40}}, {ignored_value(device_rssi, QStringLiteral("i"))});
        // Twenty is below the +21 refused further down for its range, so the type alone is the
        // reason here, as the logged y shows.
        device_change("RSSI as a byte", {{rssi_key, QVariant::fromValue<uchar>(20)}},
                      {ignored_value(device_rssi, QStringLiteral("y"))});
        device_change("RSSI in a variant", {{rssi_key, variant(rssi(-40))}},
                      {ignored_value(device_rssi, QStringLiteral("v"))});
        device_change("RSSI as a dictionary", {{rssi_key, QVariantMap{{QStringLiteral("x"), rssi(-40)}}}},
                      {ignored_value(device_rssi, QStringLiteral("a{sv}"))});
        device_change("RSSI +120", {{rssi_key, rssi(120)}},
                      {ignored(Rejection::Kind::rssi_range, device_rssi, QStringLiteral("120"))});
        // Together with -128 below, this marks the edges: a usable reading lies between -127 and
        // +20 at most. The type is right in both rows, so the log gives the number and not a
        // signature.
        device_change("RSSI +21", {{rssi_key, rssi(21)}},
                      {ignored(Rejection::Kind::rssi_range, device_rssi, QStringLiteral("21"))});
        device_change("RSSI -128", {{rssi_key, rssi(-128)}},
                      {ignored(Rejection::Kind::rssi_range, device_rssi, QStringLiteral("-128"))});
        // ManufacturerData counts as an advertisement when there is an RSSI to go with it. Beside
        // an RSSI of the wrong type it must not produce a reading, and the log names the RSSI
        // alone.
        device_change("RSSI of the wrong type with data",
                      {{rssi_key, QStringLiteral("x")},
                       {QStringLiteral("ManufacturerData"), BluezMock::manufacturer_data(0x004c, "a")}},
                      {ignored_value(device_rssi, QStringLiteral("s"))});
        // The later reading is still "Phone -60": a bad Name leaves the name known so far in
        // place. The same holds for the two Name rows below.
        device_change("Name as an int32", {{QStringLiteral("Name"), 5}},
                      {ignored_value(QStringLiteral("Device1.Name"), QStringLiteral("i"))});
        device_change("Name as an object path", {{QStringLiteral("Name"), object_path(QStringLiteral("/Phone"))}},
                      {ignored_value(QStringLiteral("Device1.Name"), QStringLiteral("o"))});
        // The log gives the length of the name, here 100000 bytes, and not the name itself.
        device_change("a huge Name", {{QStringLiteral("Name"), QString(100000, QLatin1Char('x'))}},
                      {ignored(Rejection::Kind::long_name, QStringLiteral("Device1.Name"), QStringLiteral("100000"))});

        // The stranger's Name is fine, but without a usable RSSI its arrival is not an
        // advertisement.
        QTest::newRow("InterfacesAdded with RSSI +120")
            << root << object_manager << added << "oa{sa{sv}}"
            << QVariantList{object_path(stranger_path),
                            device_interfaces(
                                {{QStringLiteral("Name"), QStringLiteral("Phone")}, {rssi_key, rssi(120)}})}
            << QStringList{ignored(Rejection::Kind::rssi_range, device_rssi, QStringLiteral("120"))};
        QTest::newRow("InterfacesAdded with RSSI as a string")
            << root << object_manager << added << "oa{sa{sv}}"
            << QVariantList{object_path(stranger_path),
                            device_interfaces(
                                {{QStringLiteral("Name"), QStringLiteral("Phone")}, {rssi_key, QStringLiteral("-40")}})}
            << QStringList{ignored_value(device_rssi, QStringLiteral("s"))};
        // Both values are refused, and each gets a line of its own, Name before RSSI. The
        // comparison of the lists is sensitive to that order.
        QTest::newRow("InterfacesAdded with values in variants")
            << root << object_manager << added << "oa{sa{sv}}"
            << QVariantList{object_path(stranger_path),
                            device_interfaces({{QStringLiteral("Name"), variant(QStringLiteral("Phone"))},
                                               {rssi_key, variant(rssi(-40))}})}
            << QStringList{ignored_value(QStringLiteral("Device1.Name"), QStringLiteral("v")),
                           ignored_value(device_rssi, QStringLiteral("v"))};

        // The text "false" must not be read as a power-off. If it were, the observer would get a
        // notice, and the test expects none.
        QTest::newRow("Powered as a string")
            << hci0 << properties << changed << "sa{sv}as"
            << QVariantList{adapter1, QVariantMap{{QStringLiteral("Powered"), QStringLiteral("false")}}, QStringList()}
            << QStringList{ignored_value(QStringLiteral("Adapter1.Powered"), QStringLiteral("s"))};
        // Likewise, an int32 zero must not be taken for the end of the discovery.
        QTest::newRow("Discovering as an int32")
            << hci0 << properties << changed << "sa{sv}as"
            << QVariantList{adapter1, QVariantMap{{QStringLiteral("Discovering"), 0}}, QStringList()}
            << QStringList{ignored_value(QStringLiteral("Adapter1.Discovering"), QStringLiteral("i"))};
    }

    void malformed_signals_are_ignored()
    {
        QFETCH(QString, path);
        QFETCH(QString, interface);
        QFETCH(QString, member);
        QFETCH(QString, signature);
        QFETCH(QVariantList, arguments);
        QFETCH(QStringList, logged);

        // Comes before the scan, so that lines logged during the start are captured as well; a
        // stray one would fail the comparison at the end.
        CapturedStdout output;
        Scanning scanning;
        start_phone_scan(scanning);
        // Without this, a failed setup would go on with a scan that may not exist.
        if (QTest::currentTestFailed())
            return;

        // Twice: the second one is ignored without a word.
        for (int i = 0; i < 2; ++i)
            QVERIFY2(mock().emit_signal(path, interface, member, signature, arguments),
                     qPrintable(mock().last_error()));
        // Signals of one sender arrive in order: when this reading is heard,
        // the malformed ones have been dealt with.
        QVERIFY(mock().set_rssi(phone_path, -60));
        QTRY_COMPARE_WITH_TIMEOUT(scanning.readings.seen, QStringList{QStringLiteral("Phone -60")}, patience_ms);
        // No malformed signal may look like BlueZ going away or coming back.
        QCOMPARE(scanning.notices.seen, QStringList());
        // The signal was sent twice, but its lines are expected once. The whole list is compared,
        // so an extra line of another kind fails too.
        QCOMPARE(lines_with(output.lines(), QStringLiteral("[BLE]")), logged);
    }

    // Names around the limit of 248 bytes, counted in UTF-8. The heard column is the reading
    // expected afterwards, with a dash where the name was refused.
    void malformed_values_in_the_object_list_are_ignored_data()
    {
        QTest::addColumn<QVariant>("name");
        QTest::addColumn<QString>("heard");
        QTest::addColumn<QStringList>("logged");

        QTest::newRow("Name as an int32")
            << QVariant(5) << "- -60"
            << QStringList{ignored_value(QStringLiteral("Device1.Name"), QStringLiteral("i"))};
        QTest::newRow("Name of 249 bytes")
            << QVariant(QString(249, QLatin1Char('x'))) << "- -60"
            << QStringList{ignored(Rejection::Kind::long_name, QStringLiteral("Device1.Name"), QStringLiteral("249"))};
        // Two bytes of UTF-8 each: 250 bytes in 125 characters.
        QTest::newRow("Name of 250 bytes in 125 characters")
            << QVariant(QString(125, QChar(0x0105))) << "- -60"
            << QStringList{ignored(Rejection::Kind::long_name, QStringLiteral("Device1.Name"), QStringLiteral("250"))};
        // U+0105 takes two bytes in UTF-8, so 124 of them make exactly 248 bytes, the longest name
        // here that is accepted. One more character gives the 250 bytes refused above, although
        // 125 characters would pass a limit counted in characters.
        const QString longest(124, QChar(0x0105));
        QTest::newRow("Name of 248 bytes") << QVariant(longest) << longest + QStringLiteral(" -60") << QStringList();
    }

    void malformed_values_in_the_object_list_are_ignored()
    {
        QFETCH(QVariant, name);
        QFETCH(QString, heard);
        QFETCH(QStringList, logged);

        CapturedStdout output;
        QCOMPARE(mock().add_adapter(), hci0);
        // Known before the scan starts: the scan learns of it from GetManagedObjects.
        QCOMPARE(mock().add_raw_device(QStringLiteral("hci0"), stranger_address,
                                       raw_device(stranger_address, {{QStringLiteral("Name"), name}})),
                 stranger_path);
        BluezBleScanner scanner;
        Readings readings;
        auto scan = scanner.create_scan(readings.callback());
        QCOMPARE(start(*scan), QString());
        // The device was listed with -70, and that value is not heard; this change gives the first
        // reading. A refused Name costs the device its name but not its readings.
        QVERIFY(mock().set_rssi(stranger_path, -60));
        QTRY_COMPARE_WITH_TIMEOUT(readings.seen, QStringList{heard}, patience_ms);
        QCOMPARE(lines_with(output.lines(), QStringLiteral("[BLE]")), logged);
    }

    void an_adapter_not_known_to_be_powered_is_not_used()
    {
        CapturedStdout output;
        QCOMPARE(mock().add_adapter(), hci0);
        // The property exists but is a string. A value that cannot be read as a boolean counts as
        // not powered, whatever the text says.
        QVERIFY(mock().set_property(hci0, adapter1, QStringLiteral("Powered"), QStringLiteral("yes")));
        BluezBleScanner scanner;
        Readings readings;
        auto scan = scanner.create_scan(readings.callback());
        QCOMPARE(start(*scan), messages::powered_off(hci0));
        // The second start reads the same bad value again. The log below still has one line, so
        // what has been logged is remembered across starts.
        QCOMPARE(start(*scan), messages::powered_off(hci0));
        // Neither the filter nor StartDiscovery was sent to the adapter.
        QCOMPARE(mock().call_names(hci0), QStringList());
        QCOMPARE(lines_with(output.lines(), QStringLiteral("[BLE]")),
                 QStringList{ignored_value(QStringLiteral("Adapter1.Powered"), QStringLiteral("s"))});

        QVERIFY(mock().set_property(hci0, adapter1, QStringLiteral("Powered"), true));
        QCOMPARE(start(*scan), QString());
    }

    // The code column is the Python body that the mock runs, with ret as the value returned, and
    // signature is the D-Bus type under which the reply is sent.
    void a_malformed_object_list_fails_the_start_data()
    {
        QTest::addColumn<QString>("signature");
        QTest::addColumn<QString>("code");
        QTest::newRow("as") << "as"
                            << "ret = ['/org/bluez/hci0']";
        QTest::newRow("a{sv}") << "a{sv}"
                               << "ret = {'/org/bluez/hci0': True}";
        // Has every level of the real reply, but the property values are strings instead of
        // variants.
        QTest::newRow("a{oa{sa{ss}}}")
            << "a{oa{sa{ss}}}"
            << "ret = {dbus.ObjectPath('/org/bluez/hci0'): {'org.bluez.Adapter1': {'Powered': 'true'}}}";
        // Lacks the interface level between the object path and its properties.
        QTest::newRow("a{oa{sv}}") << "a{oa{sv}}"
                                   << "ret = {dbus.ObjectPath('/org/bluez/hci0'): {'Powered': True}}";
        QTest::newRow("nothing") << ""
                                 << "";
    }

    // Contrasts with bad values inside a good list, which are skipped one by one: here the reply
    // as a whole has the wrong type, so there is nothing to choose an adapter from and the start
    // must fail.
    void a_malformed_object_list_fails_the_start()
    {
        QFETCH(QString, signature);
        QFETCH(QString, code);
        CapturedStdout output;
        QCOMPARE(mock().add_adapter(), hci0);
        // The adapter added above stays in the mock, so the failure comes from the reply and not
        // from a missing adapter.
        QVERIFY(mock().replace_method(root, object_manager, QStringLiteral("GetManagedObjects"), QString(), code,
                                      signature));
        BluezBleScanner scanner;
        Readings readings;
        auto scan = scanner.create_scan(readings.callback());
        const QString failure = messages::unexpected_reply(QStringLiteral("GetManagedObjects"), signature);
        QCOMPARE(start(*scan), failure);
        // Each start asks again and reports the failure to its caller, even though the log
        // mentions it once.
        QCOMPARE(start(*scan), failure);
        QCOMPARE(mock().call_names(hci0), QStringList());
        QCOMPARE(lines_with(output.lines(), QStringLiteral("[BLE]")),
                 QStringList{ignored(Rejection::Kind::reply, QStringLiteral("GetManagedObjects"), signature)});
    }

    // Rows for the reply to GetAll. The heard column is the second reading: "Phone -61" if the
    // reply was used, "- -61" if it was refused.
    void malformed_property_replies_are_ignored_data()
    {
        QTest::addColumn<QString>("signature");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("heard");
        QTest::addColumn<QStringList>("logged");

        // The well-formed answer names the device, so the others are seen to be used or not.
        QTest::newRow("well-formed") << "a{sv}"
                                     << "ret = {'Name': 'Phone'}"
                                     << "Phone -61" << QStringList();
        QTest::newRow("Name as an int32")
            << "a{sv}"
            << "ret = {'Name': 5}"
            << "- -61" << QStringList{ignored_value(QStringLiteral("Device1.Name"), QStringLiteral("i"))};
        QTest::newRow("a huge Name") << "a{sv}"
                                     << "ret = {'Name': 'x' * 300000}"
                                     << "- -61"
                                     << QStringList{ignored(Rejection::Kind::long_name, QStringLiteral("Device1.Name"),
                                                            QStringLiteral("300000"))};
        // A reply of the wrong type is logged under the method's name, while a bad value inside a
        // good reply is logged under the property's name.
        QTest::newRow("as") << "as"
                            << "ret = ['Phone']"
                            << "- -61"
                            << QStringList{
                                   ignored(Rejection::Kind::reply, QStringLiteral("GetAll"), QStringLiteral("as"))};
        // The name is there as readable text, but in a map of plain strings. The type of the reply
        // decides, so it is not used.
        QTest::newRow("a{ss}") << "a{ss}"
                               << "ret = {'Name': 'Phone'}"
                               << "- -61"
                               << QStringList{ignored(Rejection::Kind::reply, QStringLiteral("GetAll"),
                                                      QStringLiteral("a{ss}"))};
    }

    void malformed_property_replies_are_ignored()
    {
        QFETCH(QString, signature);
        QFETCH(QString, code);
        QFETCH(QString, heard);
        QFETCH(QStringList, logged);

        CapturedStdout output;
        QCOMPARE(mock().add_adapter(), hci0);
        BluezBleScanner scanner;
        Readings readings;
        auto scan = scanner.create_scan(readings.callback());
        QCOMPARE(start(*scan), QString());

        // A device that the scan has not been told of: its first reading
        // makes the scan ask for its properties.
        QVERIFY(mock().add_object(stranger_path, device1, raw_device(stranger_address, {})));
        // Replaced before the first reading, since that reading triggers the question. The object
        // itself was added without a Name, so a name can come from this answer alone.
        QVERIFY(mock().replace_method(stranger_path, properties, QStringLiteral("GetAll"), QStringLiteral("s"), code,
                                      signature));
        QVERIFY(mock().set_rssi(stranger_path, -60));
        // The first reading is reported without a name. It does not wait for the answer to GetAll.
        QTRY_COMPARE_WITH_TIMEOUT(readings.seen, QStringList{QStringLiteral("- -60")}, patience_ms);
        // The mock answers in order: the answer comes before the next reading.
        QTRY_VERIFY_WITH_TIMEOUT(mock().call_names(stranger_path).contains(QStringLiteral("GetAll")), patience_ms);
        QVERIFY(mock().set_rssi(stranger_path, -61));
        // The number tells the two readings apart, and the name in the second shows what became of
        // the answer in between.
        QTRY_COMPARE_WITH_TIMEOUT(readings.seen, (QStringList{QStringLiteral("- -60"), heard}), patience_ms);
        QCOMPARE(lines_with(output.lines(), QStringLiteral("[BLE]")), logged);
    }
};

// The tests need an event loop for D-Bus but no windows, so a QCoreApplication is enough.
QTEST_GUILESS_MAIN(TestBluezMalformed)
#include "test_bluez_malformed.moc"
