// What the BlueZ backend subscribes to: while every name a scan is after is
// that of a paired device, the property changes of those devices and of the
// adapter only, so that no other device of a crowded room wakes the
// program; otherwise, and while a discovery lists every device, those of
// every object. A pairing made, removed or renamed, and a paired device
// removed, switch it either way, and readings keep coming through each
// switch.
#include "ble/bluez/bluez_ble_scanner.h"
#include "ble_test_helpers.h"
#include "support/bluez_mock_fixture.h"
#include "support/manual_clock.h"
#include "support/patience.h"

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QTest>

using namespace korvane;
using namespace korvane::test;
using korvane::bluez::BluezBleScanner;

namespace {

const QString hci0 = QStringLiteral("/org/bluez/hci0");
const QString device1 = QString::fromLatin1(BluezMock::device_interface);
const QString phone_address = QStringLiteral("AA:BB:CC:DD:EE:01");
const QString watch_address = QStringLiteral("AA:BB:CC:DD:EE:02");
const QString other_address = QStringLiteral("AA:BB:CC:DD:EE:03");

// The subscriptions to BlueZ's property changes, as "every object" or the
// object path of each followed one.
QStringList property_subscriptions(BluezMock& mock)
{
    QStringList found;
    for (const QString& rule : bluez_match_rules(mock)) {
        if (!rule.contains(QStringLiteral("member='PropertiesChanged'")))
            continue;
        const qsizetype at = rule.indexOf(QStringLiteral("path='"));
        if (at < 0) {
            found << QStringLiteral("every object");
            continue;
        }
        const qsizetype from = at + 6;
        found << rule.mid(from, rule.indexOf(u'\'', from) - from);
    }
    found.sort();
    return found;
}

QStringList sorted(QStringList list)
{
    list.sort();
    return list;
}

bool set_paired(BluezMock& mock, const QString& path, bool paired)
{
    return mock.set_property(path, device1, QStringLiteral("Paired"), paired);
}

} // namespace

class TestBluezSubscription : public BluezMockFixture {
    Q_OBJECT

private:
    // The mock's devices: the phone, the watch and one more device.
    struct Room {
        QString phone;
        QString watch;
        QString other;
    };

    Room make_room(bool phone_paired, bool watch_paired)
    {
        Room room;
        if (mock().add_adapter() != hci0)
            return room;
        room.phone = mock().add_device(QStringLiteral("hci0"), phone_address, QStringLiteral("Phone"));
        room.watch = mock().add_device(QStringLiteral("hci0"), watch_address, QStringLiteral("Watch"));
        room.other = mock().add_device(QStringLiteral("hci0"), other_address, QStringLiteral("Other"));
        if ((phone_paired && !set_paired(mock(), room.phone, true)) ||
            (watch_paired && !set_paired(mock(), room.watch, true)))
            return {};
        return room;
    }

    // Whether the scan hears the other device: its reading is sent before
    // the phone's, from the same sender, so once the phone's has arrived
    // the other's would have too.
    bool hears_other(Readings& readings, const Room& room, int rssi)
    {
        const QString phone_reading = QStringLiteral("Phone %1").arg(rssi);
        if (!mock().set_rssi(room.other, rssi) || !mock().set_rssi(room.phone, rssi))
            return false;
        if (!QTest::qWaitFor([&] { return readings.seen.contains(phone_reading); }, patience_ms)) {
            qWarning() << "the phone's reading never came:" << readings.seen;
            return false;
        }
        return readings.seen.contains(QStringLiteral("Other %1").arg(rssi));
    }

    static QStringList phone_and_adapter(const Room& room) { return sorted({hci0, room.phone}); }

    // The room with the phone paired, and a scan for the phone that runs
    // with the phone's object and the adapter alone subscribed; null, and
    // said why, when any of that failed.
    std::unique_ptr<ContinuousScan> follow_paired_phone(BluezBleScanner& scanner, Readings& readings, Room& room)
    {
        room = make_room(true, false);
        if (room.other.isEmpty())
            return nullptr;
        auto scan = scanner.create_scan_for({QStringLiteral("Phone")}, readings.callback());
        if (const auto started = start(*scan); started != QString()) {
            qWarning() << "the scan did not start:" << started.value_or(QStringLiteral("(no answer)"));
            return nullptr;
        }
        if (!QTest::qWaitFor([&] { return property_subscriptions(mock()) == phone_and_adapter(room); }, patience_ms)) {
            qWarning() << "subscribed:" << property_subscriptions(mock()) << "expected:" << phone_and_adapter(room);
            return nullptr;
        }
        return scan;
    }

private slots:
    void subscribes_to_what_the_names_need_data()
    {
        QTest::addColumn<bool>("phone_paired");
        QTest::addColumn<bool>("watch_paired");
        QTest::addColumn<QStringList>("names");
        // The followed object paths, "every object" for every object's changes.
        QTest::addColumn<QStringList>("expected");

        const QString phone = hci0 + QStringLiteral("/dev_AA_BB_CC_DD_EE_01");
        const QString watch = hci0 + QStringLiteral("/dev_AA_BB_CC_DD_EE_02");
        const QString every = QStringLiteral("every object");
        QTest::newRow("a paired target: its object and the adapter")
            << true << false << QStringList{QStringLiteral("Phone")} << sorted({hci0, phone});
        QTest::newRow("an unpaired target: every object")
            << false << false << QStringList{QStringLiteral("Phone")} << QStringList{every};
        QTest::newRow("two paired targets: both objects and the adapter")
            << true << true << QStringList{QStringLiteral("Phone"), QStringLiteral("Watch")}
            << sorted({hci0, phone, watch});
        QTest::newRow("one of two targets unpaired: every object")
            << true << false << QStringList{QStringLiteral("Phone"), QStringLiteral("Watch")} << QStringList{every};
        QTest::newRow("a paired device of another name: every object")
            << false << true << QStringList{QStringLiteral("Phone")} << QStringList{every};
    }

    void subscribes_to_what_the_names_need()
    {
        QFETCH(bool, phone_paired);
        QFETCH(bool, watch_paired);
        QFETCH(QStringList, names);
        QFETCH(QStringList, expected);

        const Room room = make_room(phone_paired, watch_paired);
        QVERIFY(!room.other.isEmpty());
        BluezBleScanner scanner;
        Readings readings;
        auto scan = scanner.create_scan_for(names, readings.callback());
        QCOMPARE(start(*scan), QString());
        QTRY_COMPARE_WITH_TIMEOUT(property_subscriptions(mock()), expected, patience_ms);
        // What is subscribed is what arrives: the other device only with every object.
        const bool every = expected.contains(QStringLiteral("every object"));
        QCOMPARE(hears_other(readings, room, -61), every);
        QCOMPARE(stop(*scan), QString());
        // Nobody listens: nothing stays subscribed.
        QTRY_COMPARE_WITH_TIMEOUT(property_subscriptions(mock()), QStringList(), patience_ms);
    }

    void a_scan_for_every_device_keeps_every_object()
    {
        const Room room = make_room(true, false);
        QVERIFY(!room.other.isEmpty());
        BluezBleScanner scanner;
        Readings followed;
        Readings all;
        auto phone_scan = scanner.create_scan_for({QStringLiteral("Phone")}, followed.callback());
        auto every_scan = scanner.create_scan(all.callback());
        QCOMPARE(start(*phone_scan), QString());
        QCOMPARE(start(*every_scan), QString());
        QTRY_COMPARE_WITH_TIMEOUT(property_subscriptions(mock()), QStringList{QStringLiteral("every object")},
                                  patience_ms);
        QVERIFY(hears_other(all, room, -62));
        // The one after every device gone, the paired phone's alone remains.
        QCOMPARE(stop(*every_scan), QString());
        QTRY_COMPARE_WITH_TIMEOUT(property_subscriptions(mock()), phone_and_adapter(room), patience_ms);
        QVERIFY(!hears_other(followed, room, -63));
    }

    void a_pairing_switches_either_way()
    {
        Room room;
        BluezBleScanner scanner;
        Readings readings;
        auto scan = follow_paired_phone(scanner, readings, room);
        QVERIFY(scan);
        const QStringList narrow = phone_and_adapter(room);
        const QStringList every{QStringLiteral("every object")};
        QVERIFY(!hears_other(readings, room, -51));

        // The pairing removed: the name is matched among all devices again.
        QVERIFY(set_paired(mock(), room.phone, false));
        QTRY_COMPARE_WITH_TIMEOUT(property_subscriptions(mock()), every, patience_ms);
        QVERIFY(hears_other(readings, room, -52));

        // Paired again: the phone's object alone.
        QVERIFY(set_paired(mock(), room.phone, true));
        QTRY_COMPARE_WITH_TIMEOUT(property_subscriptions(mock()), narrow, patience_ms);
        QVERIFY(!hears_other(readings, room, -53));

        // Renamed: no paired device goes by the name any more.
        QVERIFY(mock().set_property(room.phone, device1, QStringLiteral("Name"), QStringLiteral("Phone 2")));
        QVERIFY(mock().set_property(room.phone, device1, QStringLiteral("Alias"), QStringLiteral("Phone 2")));
        QTRY_COMPARE_WITH_TIMEOUT(property_subscriptions(mock()), every, patience_ms);
        QVERIFY(mock().set_rssi(room.other, -54));
        QTRY_VERIFY_WITH_TIMEOUT(readings.seen.contains(QStringLiteral("Other -54")), patience_ms);

        // Each reading of the phone came once, through every switch.
        for (int rssi = -51; rssi >= -53; --rssi)
            QCOMPARE(readings.seen.count(QStringLiteral("Phone %1").arg(rssi)), 1);
        QCOMPARE(stop(*scan), QString());
    }

    void the_followed_device_removed_switches_to_every_object()
    {
        Room room;
        BluezBleScanner scanner;
        Readings readings;
        auto scan = follow_paired_phone(scanner, readings, room);
        QVERIFY(scan);

        QDBusMessage remove = QDBusMessage::createMethodCall(QStringLiteral("org.bluez"), hci0,
                                                             QStringLiteral("org.bluez.Adapter1"),
                                                             QStringLiteral("RemoveDevice"));
        remove.setArguments({QVariant::fromValue(QDBusObjectPath(room.phone))});
        const QDBusMessage reply = mock().connection().call(remove, QDBus::Block, patience_ms);
        QCOMPARE(reply.type(), QDBusMessage::ReplyMessage);
        QTRY_COMPARE_WITH_TIMEOUT(property_subscriptions(mock()), QStringList{QStringLiteral("every object")},
                                  patience_ms);
        QVERIFY(mock().set_rssi(room.other, -70));
        QTRY_VERIFY_WITH_TIMEOUT(readings.seen.contains(QStringLiteral("Other -70")), patience_ms);
        QCOMPARE(stop(*scan), QString());
    }

    void a_discovery_lists_every_device_meanwhile()
    {
        Room room;
        ManualClock clock;
        BluezBleScanner scanner(clock);
        Readings readings;
        auto scan = follow_paired_phone(scanner, readings, room);
        QVERIFY(scan);
        const QStringList narrow = phone_and_adapter(room);

        std::optional<DiscoveryResult> result;
        scanner.discover(5.0, [&](const DiscoveryResult& r) { result = r; });
        QTRY_COMPARE_WITH_TIMEOUT(property_subscriptions(mock()), QStringList{QStringLiteral("every object")},
                                  patience_ms);
        QVERIFY(mock().set_rssi(room.other, -66));
        QVERIFY(mock().set_rssi(room.phone, -66));
        QTRY_VERIFY_WITH_TIMEOUT(readings.seen.contains(QStringLiteral("Phone -66")), patience_ms);
        QTRY_VERIFY_WITH_TIMEOUT(readings.seen.contains(QStringLiteral("Other -66")), patience_ms);
        clock.advance(5.0);
        QTRY_VERIFY_WITH_TIMEOUT(result.has_value(), patience_ms);
        QVERIFY(!result->error);
        QVERIFY(result->names.contains(std::optional<QString>(QStringLiteral("Other"))));
        // The discovery over, the paired phone's object alone again.
        QTRY_COMPARE_WITH_TIMEOUT(property_subscriptions(mock()), narrow, patience_ms);
        QCOMPARE(stop(*scan), QString());
    }
};

QTEST_GUILESS_MAIN(TestBluezSubscription)
#include "test_bluez_subscription.moc"
