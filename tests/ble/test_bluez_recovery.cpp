// The BlueZ backend brings scanning back by itself: after bluetoothd restarts
// (the mock ends and starts again), after its adapter is removed and comes
// back or another one comes, after the adapter is powered off and on, and
// after Discovering turns false. Each loss and each return is printed once
// and reported to the owner, and readings flow again afterwards. An adapter
// that sorts first and comes late takes the discovery over.
#include "ble/bluez/bluez_ble_scanner.h"
#include "ble/bluez/bluez_messages.h"
#include "ble_test_helpers.h"
#include "support/bluez_mock_fixture.h"
#include "support/captured_stdout.h"
#include "support/manual_clock.h"
#include "support/patience.h"

#include <QDeadlineTimer>
#include <QTest>

using namespace korvane;
using namespace korvane::test;
using korvane::bluez::BluezBleScanner;
namespace messages = korvane::bluez::messages;
using korvane::bluez::Session;

namespace {

const QString hci0 = QStringLiteral("/org/bluez/hci0");
const QString hci1 = QStringLiteral("/org/bluez/hci1");
const QString phone_address = QStringLiteral("AA:BB:CC:DD:EE:01");
const QString adapter1 = QString::fromLatin1(BluezMock::adapter_interface);
const QStringList filter_and_start{QStringLiteral("SetDiscoveryFilter"), QStringLiteral("StartDiscovery")};
const QStringList objects_asked{QStringLiteral("GetManagedObjects")};
constexpr double retry_seconds = Session::retry_interval_ms / 1000.0;
// Just under a millisecond, and exact in binary.
constexpr double moment = 1.0 / 1024;

QString lost(const QString& message)
{
    return QStringLiteral("lost: ") + message;
}

QString restored(const QString& message)
{
    return QStringLiteral("restored: ") + message;
}

QStringList lines_with(const QStringList& lines, const QString& part)
{
    QStringList found;
    for (const QString& line : lines)
        if (line.contains(part))
            found << line;
    return found;
}

} // namespace

class TestBluezRecovery : public BluezMockFixture {
    Q_OBJECT

    // One running scan of the phone, heard once. The backend's own waits
    // run on `clock`.
    struct Running {
        Notices notices;
        Readings readings;
        ManualClock clock;
        BluezBleScanner scanner{clock};
        std::unique_ptr<ContinuousScan> scan;
        QString phone;
    };

    // Sets the device's RSSI until the scan hears it by name with that value.
    static bool heard(BluezMock& mock, Readings& readings, const QString& device, int rssi)
    {
        const QString expected = QStringLiteral("Phone %1").arg(rssi);
        QDeadlineTimer limit(patience_ms);
        while (!limit.hasExpired()) {
            if (!mock.set_rssi(device, rssi))
                return false;
            if (QTest::qWaitFor([&] { return readings.seen.contains(expected); }, 250))
                return true;
        }
        return false;
    }

    void run_phone_scan(Running& running)
    {
        running.scanner.set_scanning_observer(running.notices.observer());
        QCOMPARE(mock().add_adapter(), hci0);
        running.phone = mock().add_device(QStringLiteral("hci0"), phone_address, QStringLiteral("Phone"));
        running.scan = running.scanner.create_scan(running.readings.callback());
        QCOMPARE(start(*running.scan), QString());
        QVERIFY(mock().set_rssi(running.phone, -60));
        QTRY_COMPARE_WITH_TIMEOUT(running.readings.seen, QStringList{QStringLiteral("Phone -60")}, patience_ms);
        QVERIFY(mock().clear_calls(hci0));
    }

private slots:
    void bluetoothd_restarts_and_its_adapter_comes_later()
    {
        CapturedStdout output;
        Running running;
        run_phone_scan(running);
        if (QTest::currentTestFailed())
            return;

        QVERIFY(mock().stop());
        QTRY_COMPARE_WITH_TIMEOUT(running.notices.seen, QStringList{lost(messages::lost_service())}, patience_ms);

        // The service is back without an adapter: the backend looks, finds
        // none and stays lost. Its answer leaves the mock before the adapter
        // below is announced, so the backend sees the two apart; a notice
        // made of it would come before the return and break the list below.
        QVERIFY(mock().start());
        QTRY_COMPARE_WITH_TIMEOUT(mock().call_names(QStringLiteral("/")), objects_asked, patience_ms);
        QCOMPARE(running.notices.seen, QStringList{lost(messages::lost_service())});

        QCOMPARE(mock().add_adapter(), hci0);
        QTRY_COMPARE_WITH_TIMEOUT(running.notices.seen,
                                  (QStringList{lost(messages::lost_service()), restored(messages::restored(hci0))}),
                                  patience_ms);
        const QList<MockCall> calls = mock().calls(hci0);
        QCOMPARE(calls.size(), 2);
        QCOMPARE(calls.at(0).method, QStringLiteral("SetDiscoveryFilter"));
        QCOMPARE(filter_of(calls.at(0)).value(QStringLiteral("Transport")).toString(), QStringLiteral("le"));
        QCOMPARE(calls.at(1).method, QStringLiteral("StartDiscovery"));

        // The new bluetoothd's devices are heard.
        const QString phone = mock().add_device(QStringLiteral("hci0"), phone_address, QStringLiteral("Phone"));
        QTRY_COMPARE_WITH_TIMEOUT(running.readings.seen.last(), QStringLiteral("Phone -79"), patience_ms);
        QVERIFY(mock().set_rssi(phone, -55));
        QTRY_COMPARE_WITH_TIMEOUT(running.readings.seen.last(), QStringLiteral("Phone -55"), patience_ms);

        // One line for the loss, one for the return; waiting for the service
        // or the adapter is no failure to print.
        const QStringList lines = output.lines();
        QCOMPARE(lines_with(lines, QStringLiteral("[BLE]")),
                 (QStringList{QStringLiteral("[BLE] %1. Wznowię je samoczynnie.").arg(messages::lost_service()),
                              QStringLiteral("[BLE] %1.").arg(messages::restored(hci0))}));
    }

    void the_adapter_is_removed_and_comes_back()
    {
        Running running;
        run_phone_scan(running);
        if (QTest::currentTestFailed())
            return;

        QVERIFY(mock().remove_adapter());
        QTRY_COMPARE_WITH_TIMEOUT(running.notices.seen, QStringList{lost(messages::lost_adapter_removed(hci0))},
                                  patience_ms);

        QCOMPARE(mock().add_adapter(), hci0);
        QTRY_COMPARE_WITH_TIMEOUT(
            running.notices.seen,
            (QStringList{lost(messages::lost_adapter_removed(hci0)), restored(messages::restored(hci0))}), patience_ms);
        QCOMPARE(mock().call_names(hci0), filter_and_start);

        // The mock keeps the old device object without announcing it again;
        // the backend asks for its name and hears it.
        QVERIFY(heard(mock(), running.readings, running.phone, -52));
    }

    void another_adapter_comes_after_the_first_is_removed()
    {
        Running running;
        run_phone_scan(running);
        if (QTest::currentTestFailed())
            return;

        QVERIFY(mock().remove_adapter());
        QTRY_COMPARE_WITH_TIMEOUT(running.notices.seen, QStringList{lost(messages::lost_adapter_removed(hci0))},
                                  patience_ms);
        QCOMPARE(mock().add_adapter(QStringLiteral("hci1")), hci1);
        QTRY_COMPARE_WITH_TIMEOUT(
            running.notices.seen,
            (QStringList{lost(messages::lost_adapter_removed(hci0)), restored(messages::restored(hci1))}), patience_ms);
        QCOMPARE(mock().call_names(hci1), filter_and_start);

        const QString phone = mock().add_device(QStringLiteral("hci1"), phone_address, QStringLiteral("Phone"));
        QTRY_COMPARE_WITH_TIMEOUT(running.readings.seen.last(), QStringLiteral("Phone -79"), patience_ms);
        QVERIFY(mock().set_rssi(phone, -51));
        QTRY_COMPARE_WITH_TIMEOUT(running.readings.seen.last(), QStringLiteral("Phone -51"), patience_ms);
    }

    // bluetoothd, started again, may register hci1 before hci0: the scan
    // resumes on hci1, and moves to hci0 once it comes, where the
    // computer's pairings are. hci1's devices are no longer heard. A move
    // that hci0 refuses is a loss, and is tried again.
    void discovery_moves_to_an_adapter_that_sorts_first_data()
    {
        QTest::addColumn<bool>("refused");
        QTest::newRow("hci0 takes the discovery") << false;
        QTest::newRow("hci0 refuses it once") << true;
    }

    void discovery_moves_to_an_adapter_that_sorts_first()
    {
        QFETCH(bool, refused);
        CapturedStdout output;
        Running running;
        running.scanner.set_scanning_observer(running.notices.observer());
        QCOMPARE(mock().add_adapter(QStringLiteral("hci1")), hci1);
        const QString far_phone =
            mock().add_device(QStringLiteral("hci1"), QStringLiteral("AA:BB:CC:DD:EE:02"), QStringLiteral("Phone"));
        running.scan = running.scanner.create_scan(running.readings.callback());
        QCOMPARE(start(*running.scan), QString());
        QCOMPARE(mock().call_names(hci1), filter_and_start);
        QVERIFY(heard(mock(), running.readings, far_phone, -61));
        QVERIFY(mock().clear_calls(hci1));

        // The backend shares this thread: it sees hci0 only once the test
        // waits, after the refusal is in place.
        QCOMPARE(mock().add_adapter(), hci0);
        if (refused)
            QVERIFY(mock().replace_method(hci0, adapter1, QStringLiteral("StartDiscovery"), QString(),
                                          QStringLiteral(R"(
self.starts = getattr(self, 'starts', 0) + 1
if self.starts == 1:
    raise dbus.exceptions.DBusException('Resource Not Ready', name='org.bluez.Error.NotReady')
)")));
        QTRY_COMPARE_WITH_TIMEOUT(mock().call_names(hci0), filter_and_start, patience_ms);
        if (refused) {
            // Tried again once the retry's time has come, and not before.
            QTRY_COMPARE_WITH_TIMEOUT(running.notices.seen.size(), 1, patience_ms);
            QCOMPARE(running.clock.pending_sleeps(), 1);
            QCOMPARE(mock().call_names(hci0), filter_and_start);
            running.clock.advance(retry_seconds);
            QTRY_COMPARE_WITH_TIMEOUT(mock().call_names(hci0), filter_and_start + filter_and_start, patience_ms);
        }
        QTRY_COMPARE_WITH_TIMEOUT(mock().call_names(hci1), QStringList{QStringLiteral("StopDiscovery")}, patience_ms);

        const QString phone = mock().add_device(QStringLiteral("hci0"), phone_address, QStringLiteral("Phone"));
        QVERIFY(heard(mock(), running.readings, phone, -55));
        // Signals of one sender keep their order: hci1's reading would come
        // before hci0's next one.
        QVERIFY(mock().set_rssi(far_phone, -41));
        QVERIFY(heard(mock(), running.readings, phone, -56));
        QVERIFY(!running.readings.seen.contains(QStringLiteral("Phone -41")));

        // A move is said once in the log; it is neither a loss nor a return
        // unless the new adapter refuses.
        const QString moved = QStringLiteral("[BLE] %1.").arg(messages::moved(hci1, hci0));
        const QStringList lines = lines_with(output.lines(), QStringLiteral("[BLE]"));
        if (!refused) {
            QCOMPARE(running.notices.seen, QStringList());
            QCOMPARE(lines, QStringList{moved});
            return;
        }
        QCOMPARE(running.notices.seen.size(), 2);
        QVERIFY2(running.notices.seen.first().startsWith(QLatin1String("lost: ")) &&
                     running.notices.seen.first().contains(QLatin1String("org.bluez.Error.NotReady")),
                 qPrintable(running.notices.seen.first()));
        QCOMPARE(running.notices.seen.last(), restored(messages::restored(hci0)));
        QCOMPARE(lines.size(), 3);
        QCOMPARE(lines.first(), moved);
        QVERIFY2(lines.at(1).endsWith(QStringLiteral("Wznowię je samoczynnie.")), qPrintable(lines.at(1)));
        QCOMPARE(lines.last(), QStringLiteral("[BLE] %1.").arg(messages::restored(hci0)));
    }

    void the_adapter_is_powered_off_and_on()
    {
        CapturedStdout output;
        Running running;
        run_phone_scan(running);
        if (QTest::currentTestFailed())
            return;

        QVERIFY(mock().set_property(hci0, adapter1, QStringLiteral("Powered"), false));
        QTRY_COMPARE_WITH_TIMEOUT(running.notices.seen, QStringList{lost(messages::lost_powered_off(hci0))},
                                  patience_ms);
        // Nothing is asked of a powered-off adapter: the calls below, taken
        // in order from the backend, hold only the return's start.
        QCOMPARE(mock().call_names(hci0), QStringList());
        QCOMPARE(running.clock.pending_sleeps(), 0);

        QVERIFY(mock().set_property(hci0, adapter1, QStringLiteral("Powered"), true));
        QTRY_COMPARE_WITH_TIMEOUT(
            running.notices.seen,
            (QStringList{lost(messages::lost_powered_off(hci0)), restored(messages::restored(hci0))}), patience_ms);
        QCOMPARE(mock().call_names(hci0), filter_and_start);
        QVERIFY(heard(mock(), running.readings, running.phone, -53));

        QCOMPARE(lines_with(output.lines(), QStringLiteral("[BLE]")).size(), 2);
    }

    void discovering_turns_false()
    {
        Running running;
        run_phone_scan(running);
        if (QTest::currentTestFailed())
            return;

        // Suspend and resume, or another program: the discovery is gone.
        QVERIFY(mock().set_property(hci0, adapter1, QStringLiteral("Discovering"), false));
        QTRY_COMPARE_WITH_TIMEOUT(
            running.notices.seen,
            (QStringList{lost(messages::lost_discovery_stopped(hci0)), restored(messages::restored(hci0))}),
            patience_ms);
        QCOMPARE(mock().call_names(hci0), filter_and_start);
        QVERIFY(heard(mock(), running.readings, running.phone, -54));

        // And again: every loss is caught.
        QVERIFY(mock().clear_calls(hci0));
        QVERIFY(mock().set_property(hci0, adapter1, QStringLiteral("Discovering"), false));
        QTRY_COMPARE_WITH_TIMEOUT(running.notices.seen.size(), 4, patience_ms);
        QCOMPARE(mock().call_names(hci0), filter_and_start);
    }

    void a_recovery_that_bluez_refuses_is_tried_again()
    {
        CapturedStdout output;
        Running running;
        run_phone_scan(running);
        if (QTest::currentTestFailed())
            return;
        QVERIFY(mock().replace_method(hci0, adapter1, QStringLiteral("StartDiscovery"), QString(), QStringLiteral(R"(
self.starts = getattr(self, 'starts', 0) + 1
if self.starts == 1:
    raise dbus.exceptions.DBusException('Resource Not Ready\n[System] forged', name='org.bluez.Error.NotReady')
)")));

        QVERIFY(mock().set_property(hci0, adapter1, QStringLiteral("Discovering"), false));
        QTRY_COMPARE_WITH_TIMEOUT(running.notices.seen, QStringList{lost(messages::lost_discovery_stopped(hci0))},
                                  patience_ms);
        // The refusal is logged once its answer is in; the next try waits
        // for its time.
        QTRY_COMPARE_WITH_TIMEOUT(lines_with(output.lines(), QStringLiteral("nie powiodło się")).size(), 1,
                                  patience_ms);
        QCOMPARE(running.clock.pending_sleeps(), 1);
        running.clock.advance(retry_seconds - moment);
        QCOMPARE(running.clock.pending_sleeps(), 1);
        QCOMPARE(mock().call_names(hci0), filter_and_start);
        running.clock.advance(moment);
        QTRY_COMPARE_WITH_TIMEOUT(running.notices.seen,
                                  (QStringList{lost(messages::lost_discovery_stopped(hci0)),
                                               restored(messages::restored(hci0))}),
                                  patience_ms);
        QCOMPARE(mock().call_names(hci0), filter_and_start + filter_and_start);
        QCOMPARE(lines_with(output.lines(), QStringLiteral("nie powiodło się")),
                 QStringList{QStringLiteral("[BLE] Wznowienie skanowania nie powiodło się: BlueZ odrzucił "
                                            "StartDiscovery: org.bluez.Error.NotReady (Resource Not Ready\\n[System] forged)")});
        // The peer's text cannot start a line of its own in the log.
        for (const QString& line : output.lines())
            QVERIFY2(!line.startsWith(QLatin1String("[System]")), qPrintable(line));
        QVERIFY(heard(mock(), running.readings, running.phone, -59));
    }

    void nothing_is_announced_without_a_running_scan()
    {
        Notices notices;
        BluezBleScanner scanner;
        scanner.set_scanning_observer(notices.observer());
        mock().add_adapter();
        Readings readings;
        auto scan = scanner.create_scan(readings.callback());
        QCOMPARE(start(*scan), QString());
        QCOMPARE(stop(*scan), QString());

        QVERIFY(mock().set_property(hci0, adapter1, QStringLiteral("Powered"), false));
        QVERIFY(mock().stop());
        QVERIFY(mock().start());
        mock().add_adapter();
        // A start now is answered only after the mock has sent all of the
        // above, so the backend has taken it in by then: it asked nothing
        // of hci0 before this start, and announced nothing.
        QCOMPARE(start(*scan), QString());
        QCOMPARE(notices.seen, QStringList());
        QCOMPARE(mock().call_names(hci0), filter_and_start);
    }

    void a_scan_stopped_while_lost_stays_stopped()
    {
        Running running;
        run_phone_scan(running);
        if (QTest::currentTestFailed())
            return;
        QVERIFY(mock().set_property(hci0, adapter1, QStringLiteral("Powered"), false));
        QTRY_COMPARE_WITH_TIMEOUT(running.notices.seen.size(), 1, patience_ms);

        // No discovery runs, so there is nothing to stop.
        QCOMPARE(stop(*running.scan), QString());
        // With no scan left the backend stops listening to BlueZ, so the
        // power's return cannot reach it.
        QTRY_COMPARE_WITH_TIMEOUT(bluez_match_rules(mock()), QStringList(), patience_ms);
        QVERIFY(mock().set_property(hci0, adapter1, QStringLiteral("Powered"), true));
        QCOMPARE(running.notices.seen.size(), 1);
        QCOMPARE(mock().call_names(hci0), QStringList());
        QCOMPARE(running.clock.pending_sleeps(), 0);
    }

    void a_start_while_lost_tells_why_and_joins_the_return()
    {
        Running running;
        run_phone_scan(running);
        if (QTest::currentTestFailed())
            return;
        QVERIFY(mock().set_property(hci0, adapter1, QStringLiteral("Powered"), false));
        QTRY_COMPARE_WITH_TIMEOUT(running.notices.seen.size(), 1, patience_ms);

        Readings other_readings;
        auto other = running.scanner.create_scan(other_readings.callback());
        QCOMPARE(start(*other), messages::powered_off(hci0));

        QVERIFY(mock().set_property(hci0, adapter1, QStringLiteral("Powered"), true));
        QTRY_COMPARE_WITH_TIMEOUT(running.notices.seen.size(), 2, patience_ms);
        QCOMPARE(start(*other), QString());
        QVERIFY(mock().set_rssi(running.phone, -45));
        QTRY_VERIFY_WITH_TIMEOUT(other_readings.seen.contains(QStringLiteral("Phone -45")), patience_ms);
        QTRY_VERIFY_WITH_TIMEOUT(running.readings.seen.contains(QStringLiteral("Phone -45")), patience_ms);
    }
};

QTEST_GUILESS_MAIN(TestBluezRecovery)
#include "test_bluez_recovery.moc"
