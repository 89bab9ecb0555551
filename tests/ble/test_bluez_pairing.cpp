// A phone paired with the computer cannot be stood in for: while BlueZ
// knows a paired device by the target name, protection follows that device
// only, and a device that merely advertises the name neither keeps the
// workstation open nor reaches the window. Pairings and names are read from
// BlueZ as they change. A paired device is listed by discovery even when it
// advertises no name.
#include "support/bluez_controller_rig.h"
#include "support/bluez_mock_fixture.h"
#include "support/captured_stdout.h"
#include "support/patience.h"

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QTest>

#include <atomic>

using namespace korvane;
using namespace korvane::test;

namespace {

const QString hci0 = QStringLiteral("/org/bluez/hci0");
const QString device1 = QString::fromLatin1(BluezMock::device_interface);
const QString target = QStringLiteral("Mój telefon");
const QString phone_address = QStringLiteral("AA:BB:CC:DD:EE:01");
const QString impostor_address = QStringLiteral("AA:BB:CC:DD:EE:02");
constexpr int phone_rssi = -50;
constexpr int impostor_rssi = -40;

// What happens to the paired phone once protection runs.
enum class Change { none, renamed, unpaired };

QString ignored_line(const QString& address)
{
    return QStringLiteral("[Core] Pomijam urządzenie %1 o nazwie „%2”: nie jest sparowane z tym komputerem, a "
                          "sparowane urządzenie ma tę nazwę.")
        .arg(address, target);
}

bool pair(BluezMock& mock, const QString& address)
{
    // The template's own way: Paired turns true with a PropertiesChanged.
    // Its older versions (Debian 12's) also take the device's class, newer
    // ones (Debian 13's) only the adapter and the address; the form that
    // the installed template refuses is answered with an error and changes
    // nothing, so the other one follows.
    const QList<QVariantList> forms = {{QStringLiteral("hci0"), address},
                                       {QStringLiteral("hci0"), address, QVariant::fromValue<qint32>(0x5a020c)}};
    QStringList refusals;
    for (const QVariantList& arguments : forms) {
        QDBusMessage message = QDBusMessage::createMethodCall(
            QStringLiteral("org.bluez"), QStringLiteral("/"), QStringLiteral("org.bluez.Mock"), QStringLiteral("PairDevice"));
        message.setArguments(arguments);
        const QDBusMessage reply = mock.connection().call(message, QDBus::Block, patience_ms);
        if (reply.type() == QDBusMessage::ReplyMessage)
            return true;
        refusals << QStringLiteral("%1 arguments: %2 %3").arg(arguments.size()).arg(reply.errorName(), reply.errorMessage());
    }
    qWarning() << "PairDevice refused:" << refusals;
    return false;
}

// Counts the impostor's advertisements as the backend hands them to every
// scan, the monitor's included: once the count has grown, the monitor has
// had the advertisement too.
struct Probe {
    std::unique_ptr<ContinuousScan> scan;
    std::atomic<int> impostor{0};
};

} // namespace

Q_DECLARE_METATYPE(Change)

class TestBluezPairing : public BluezMockFixture {
    Q_OBJECT

private slots:
    void only_the_paired_device_is_followed_data()
    {
        QTest::addColumn<bool>("phone");          // a phone that goes silent
        QTest::addColumn<bool>("paired");         // it is paired
        QTest::addColumn<QString>("phone_name");  // its Name
        QTest::addColumn<QString>("phone_alias"); // its Alias
        QTest::addColumn<bool>("impostor");       // an unpaired device advertises the target name
        QTest::addColumn<Change>("change");
        QTest::addColumn<bool>("impostor_ignored_first"); // before the change
        QTest::addColumn<bool>("impostor_followed");      // after it
        QTest::addColumn<int>("locks");

        const QString iphone = QStringLiteral("iPhone");
        QTest::newRow("paired + impostor")
            << true << true << target << target << true << Change::none << true << false << 1;
        QTest::newRow("paired by its alias + impostor")
            << true << true << iphone << target << true << Change::none << true << false << 1;
        QTest::newRow("impostor alone") << false << false << QString() << QString() << true << Change::none << false
                                        << true << 0;
        QTest::newRow("unpaired phone + namesake")
            << true << false << target << target << true << Change::none << false << true << 0;
        QTest::newRow("paired alone") << true << true << target << target << false << Change::none << false << false
                                      << 1;
        QTest::newRow("paired device renamed")
            << true << true << target << target << true << Change::renamed << true << true << 0;
        QTest::newRow("pairing removed during protection")
            << true << true << target << target << true << Change::unpaired << true << true << 0;
    }

    void only_the_paired_device_is_followed()
    {
        QFETCH(bool, phone);
        QFETCH(bool, paired);
        QFETCH(QString, phone_name);
        QFETCH(QString, phone_alias);
        QFETCH(bool, impostor);
        QFETCH(Change, change);
        QFETCH(bool, impostor_ignored_first);
        QFETCH(bool, impostor_followed);
        QFETCH(int, locks);

        CapturedStdout output;
        QCOMPARE(mock().add_adapter(), hci0);
        QString phone_path;
        if (phone) {
            phone_path = mock().add_device(QStringLiteral("hci0"), phone_address, phone_name);
            QVERIFY(!phone_path.isEmpty());
            QVERIFY(mock().set_property(phone_path, device1, QStringLiteral("Alias"), phone_alias));
            if (paired)
                QVERIFY(pair(mock(), phone_address));
        }
        QString impostor_path;
        if (impostor) {
            impostor_path = mock().add_device(QStringLiteral("hci0"), impostor_address, target);
            QVERIFY(!impostor_path.isEmpty());
        }

        BluezControllerRig rig;
        QTRY_VERIFY_WITH_TIMEOUT(rig.controller->worker().exists(), patience_ms);
        rig.controller->on_start_protection(target, -70, 2.0);
        QTRY_COMPARE_WITH_TIMEOUT(mock().call_names(hci0).count(QStringLiteral("StartDiscovery")), 1, patience_ms);

        Probe probe;
        QVERIFY(rig.on_loop([&] {
            probe.scan = rig.ble.create_scan([&](const Advertisement& advertisement) {
                if (advertisement.address == impostor_address)
                    ++probe.impostor;
            });
            probe.scan->start([](const BleError&) {});
        }));
        const auto impostor_advertises = [&](int count) {
            QVERIFY(mock().set_rssi(impostor_path, impostor_rssi));
            QTRY_COMPARE_WITH_TIMEOUT(probe.impostor.load(), count, patience_ms);
        };
        const auto impostor_shown = [&] {
            for (const GuiMessage& message : rig.drain())
                if (std::holds_alternative<LiveStatus>(message) &&
                    std::get<LiveStatus>(message).current == impostor_rssi)
                    return true;
            return false;
        };

        if (phone) {
            QVERIFY(mock().set_rssi(phone_path, phone_rssi));
            QTRY_VERIFY_WITH_TIMEOUT(rig.got(LiveStatus{phone_rssi, phone_rssi, false}),
                                     patience_ms);
            // The window learns who is followed: the phone as BlueZ's object
            // names it, by the identity address for a paired device.
            QVERIFY(rig.got(FollowedDevice{target, phone_address, paired, false}));
        }
        int heard = 0;
        if (impostor) {
            impostor_advertises(++heard);
            impostor_advertises(++heard);
            QCOMPARE(impostor_shown(), !impostor_ignored_first);
        }

        switch (change) {
        case Change::none: break;
        case Change::renamed:
            // As bluetoothd tells it when the phone's name changes and no
            // alias of its own was set.
            QVERIFY(mock().set_property(phone_path, device1, QStringLiteral("Name"), QStringLiteral("Nowy telefon")));
            QVERIFY(mock().set_property(phone_path, device1, QStringLiteral("Alias"), QStringLiteral("Nowy telefon")));
            break;
        case Change::unpaired:
            QVERIFY(mock().set_property(phone_path, device1, QStringLiteral("Paired"), false));
            break;
        }

        // The phone is silent from here; the impostor goes on, close by.
        for (int second = 0; second < 10; ++second) {
            QVERIFY(rig.advance(1.0));
            if (impostor)
                impostor_advertises(++heard);
        }
        if (locks > 0)
            QTRY_COMPARE_WITH_TIMEOUT(rig.locks.load(), locks, patience_ms);
        QCOMPARE(rig.locks.load(), locks);
        if (impostor)
            QCOMPARE(impostor_shown(), impostor_followed);
        // Another sender of the name counts as a change only once it is
        // followed: an ignored impostor is not the paired phone's new address.
        bool sender_changed = false;
        for (const GuiMessage& message : rig.drain())
            if (const auto* followed = std::get_if<FollowedDevice>(&message); followed && followed->changed) {
                QCOMPARE(followed->address, impostor_address);
                sender_changed = true;
            }
        QCOMPARE(sender_changed, phone && impostor && impostor_followed);
        QCOMPARE(output.lines().filter(QStringLiteral("Pomijam")).size(), impostor_ignored_first ? 1 : 0);
        if (impostor_ignored_first)
            QVERIFY(output.lines().contains(ignored_line(impostor_address)));

        QVERIFY(rig.on_loop([&] { probe.scan.reset(); }));
        rig.controller->on_stop_protection();
        QTRY_COMPARE_WITH_TIMEOUT(mock().call_names(hci0).last(), QStringLiteral("StopDiscovery"), patience_ms);
    }

    void discovery_lists_a_paired_device_by_the_name_bluez_knows()
    {
        QCOMPARE(mock().add_adapter(), hci0);
        BluezControllerRig rig;
        QTRY_VERIFY_WITH_TIMEOUT(rig.controller->worker().exists(), patience_ms);
        rig.controller->on_scan_requested();
        QTRY_COMPARE_WITH_TIMEOUT(mock().call_names(hci0).count(QStringLiteral("StartDiscovery")), 1, patience_ms);

        // Heard without a name in its advertisements: paired, it goes by
        // the alias BlueZ shows; unpaired, its alias (the address) is no name.
        const auto nameless = [](const QString& address, bool paired, const QString& alias) {
            return QVariantMap{
                {QStringLiteral("Address"), address},
                {QStringLiteral("Alias"), alias},
                {QStringLiteral("Paired"), paired},
                {QStringLiteral("Adapter"), QVariant::fromValue(QDBusObjectPath(hci0))},
                {QStringLiteral("RSSI"), QVariant::fromValue<qint16>(-55)},
            };
        };
        QVERIFY(!mock().add_raw_device(QStringLiteral("hci0"), phone_address,
                                       nameless(phone_address, true, QStringLiteral("iPhone Ani")))
                     .isEmpty());
        QVERIFY(!mock().add_raw_device(QStringLiteral("hci0"), impostor_address,
                                       nameless(impostor_address, false, QStringLiteral("AA-BB-CC-DD-EE-02")))
                     .isEmpty());
        // A bonded device with a name of its own is listed by that name.
        QVariantMap watch = nameless(QStringLiteral("AA:BB:CC:DD:EE:03"), false, QStringLiteral("Zegarek Ani"));
        watch.insert(QStringLiteral("Bonded"), true);
        watch.insert(QStringLiteral("Name"), QStringLiteral("Zegarek"));
        QVERIFY(!mock().add_raw_device(QStringLiteral("hci0"), QStringLiteral("AA:BB:CC:DD:EE:03"), watch).isEmpty());

        QTRY_VERIFY_WITH_TIMEOUT(rig.got(DeviceList{{QStringLiteral("Zegarek"), QStringLiteral("iPhone Ani")}}),
                                 patience_ms);
    }
};

QTEST_GUILESS_MAIN(TestBluezPairing)
#include "test_bluez_pairing.moc"
