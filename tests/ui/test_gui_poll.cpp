/*
 * Puts messages on a GuiQueue and checks what the window shows once they are taken. Some cases
 * call process_gui_queue directly, which runs one pass at a known moment. Others hand the window
 * and queue to start_gui_poll and let the event loop run the passes. Those check that a put wakes
 * a pass, that passes keep gui_pass_gap_ms apart, that readings wait for the longer
 * gui_reading_gap_ms, and that the poll ends with its window. Protection has to be started before
 * readings, locks or scanner errors can change the status line, so many cases type a device name
 * and toggle protection first.
 */
#include "ui/gui_poll.h"
#include "support/gui_fixture.h"
#include "support/captured_stdout.h"
#include "support/patience.h"
#include "ui/distance_slider.h"
#include "ui/theme.h"

#include <QAbstractItemModel>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QTest>

using namespace korvane;
using korvane::test::CapturedStdout;
using korvane::test::GuiFixture;
using korvane::test::patience_ms;

namespace {

// What the status line reads after a LiveStatus whose last field is true. Two data tables compare
// against it.
const QString lock_text = QStringLiteral("🔴  ZABLOKOWANE!  (Czekam na sygnał)");

// Counts the messages left, emptying the queue.
int drain(GuiQueue& queue)
{
    int count = 0;
    // take() gives a value that tests false once the queue is empty, which ends the loop. Callers
    // use the count to prove that messages were left untaken.
    while (queue.take())
        ++count;
    return count;
}

} // namespace

// Qt Test runs each slot once per row of the slot with the same name plus _data, or once if there
// is none. Every case builds its own queue, so no message carries over to the next.
class TestGuiPoll : public QObject {
    Q_OBJECT

private slots:
    void pass_handles_waiting_messages_oldest_first_data();
    void pass_handles_waiting_messages_oldest_first();
    void each_kind_reaches_its_operation();
    void error_leaves_later_messages_for_next_pass();
    void nothing_after_force_close();
    void each_put_wakes_a_pass();
    void passes_keep_their_distance();
    void readings_wait_for_their_turn();
    void other_messages_do_not_wait_for_readings_data();
    void other_messages_do_not_wait_for_readings();
    void no_window_takes_nothing();
};

void TestGuiPoll::pass_handles_waiting_messages_oldest_first_data()
{
    QTest::addColumn<bool>("started");
    QTest::addColumn<QList<GuiMessage>>("messages");
    QTest::addColumn<QString>("live_text");

    // The smoothed value is shown with one decimal, so -67.34 must read -67.3.
    const GuiMessage reading = LiveStatus{-67.34, -66, false};
    // With the last field true the two numbers do not appear in the text, so zeros do.
    const GuiMessage lock = LiveStatus{0, 0, true};
    // Both messages write the same label, so the text left at the end tells which came last. Here
    // the lock must win; the row with the two swapped must end on the reading.
    QTest::newRow("reading, lock") << true << QList<GuiMessage>{reading, lock} << lock_text;
    QTest::newRow("reading, failed lock")
        << true << QList<GuiMessage>{reading, LockFailed{}} << QStringLiteral("⚠  Blokada nie powiodła się!");
    QTest::newRow("lock, reading")
        << true << QList<GuiMessage>{lock, reading} << QStringLiteral("🟢  EMA: -67.3 dBm  │  Live: -66 dBm");
    QTest::newRow("lock, unconfirmed lock")
        << true << QList<GuiMessage>{lock, LockUnconfirmed{}} << QStringLiteral("⚠  Blokada niepotwierdzona");
    // A reading left over from a stopped protection changes nothing.
    QTest::newRow("reading while stopped") << false << QList<GuiMessage>{reading}
                                           << QStringLiteral("●  Oczekuje na start");
}

void TestGuiPoll::pass_handles_waiting_messages_oldest_first()
{
    QFETCH(bool, started);
    QFETCH(QList<GuiMessage>, messages);
    QFETCH(QString, live_text);

    GuiFixture f;
    // Protection does not start while the placeholder is shown, so a name has to be typed before
    // the toggle.
    f.type_device(QStringLiteral("Watch"));
    if (started)
        f.window->toggle_protection();
    GuiQueue queue;
    for (const GuiMessage& message : messages)
        queue.put(message);
    // A single direct call, with no poll to run a second pass: both messages must be gone after
    // it.
    process_gui_queue(f.window, queue);
    QVERIFY(queue.empty());
    QCOMPARE(f.window->lbl_live_rssi()->text(), live_text);
}

void TestGuiPoll::each_kind_reaches_its_operation()
{
    GuiFixture f;
    GuiQueue queue;
    // Handled in a pass of its own, because the toggle below needs a usable name: the scan result
    // replaces the placeholder with A.
    queue.put(DeviceList{{"A", "B"}});
    process_gui_queue(f.window, queue);
    f.window->toggle_protection();
    queue.put(ScannerError{QStringLiteral("adapter gone")});
    // Put behind the scanner error, so one pass handles both, in this order.
    queue.put(CalibrationResult{true, -95, QString()});
    process_gui_queue(f.window, queue);

    QCOMPARE(f.window->device_combo()->currentText(), QStringLiteral("A"));
    QVERIFY(f.window->is_active());
    // The slider's range ends at -90, so the calibrated -95 is clamped, and the restart below must
    // carry the clamped value.
    QCOMPARE(f.window->slider_rssi()->get(), -90);
    QCOMPARE(f.window->lbl_calibrate_status()->text(), QStringLiteral("✓  Próg: -90 dBm"));
    // The result restarted protection with the new threshold.
    QCOMPARE(f.starts.size(), size_t(2));
    // The first start came from the toggle, the second from the calibration result. The 1.0 is the
    // delay slider's untouched default of one second.
    QCOMPARE(f.starts.back(), GuiFixture::Start(QStringLiteral("A"), -90, 1.0));
    // The scanner error was shown before the restart replaced it.
    QCOMPARE(f.window->lbl_live_rssi()->text(), QStringLiteral("⏳  Uruchamianie…"));

    // Sent again with nothing behind it, so this time its text stays and can be read. The cause
    // selects the short text.
    queue.put(ScannerError{BleError(QStringLiteral("adapter gone"), BleCause::no_adapter)});
    process_gui_queue(f.window, queue);
    QCOMPARE(f.window->lbl_live_rssi()->text(), QStringLiteral("⚠  Brak adaptera Bluetooth — podłącz go"));

    // Which device is followed shows on hover, from the next reading on.
    queue.put(FollowedDevice{QStringLiteral("A"), QStringLiteral("AA:AA:AA:AA:AA:01"), true, false});
    queue.put(LiveStatus{-50.0, -50, false});
    process_gui_queue(f.window, queue);
    QCOMPARE(f.window->lbl_live_rssi()->toolTip(),
             QStringLiteral("Śledzone urządzenie: A (AA:AA:AA:AA:AA:01, sparowane)"));

    // A failed discovery leaves the list and brings the scan button back.
    f.window->toggle_protection();
    // Protection was stopped first, because while it runs a failed scan leaves the status line
    // alone.
    queue.put(ScanFailed{BleError(QStringLiteral("adapter gone"), BleCause::no_adapter)});
    process_gui_queue(f.window, queue);
    QCOMPARE(f.device_list(), (QStringList{"A", "B"}));
    QVERIFY(f.window->btn_scan()->isEnabled());
    QCOMPARE(f.window->lbl_live_rssi()->text(), QStringLiteral("⚠  Brak adaptera Bluetooth — podłącz go"));
}

void TestGuiPoll::error_leaves_later_messages_for_next_pass()
{
    GuiFixture f;
    f.type_device(QStringLiteral("Watch"));
    f.window->toggle_protection();
    // Set after the toggle, so the first start succeeds and the one made by the calibration result
    // fails.
    f.start_fails = true;
    GuiQueue queue;
    queue.put(DeviceList{{"A"}});
    // Its restart of protection fails.
    queue.put(CalibrationResult{true, -95, QString()});
    queue.put(LiveStatus{-50.0, -50, false});
    queue.put(DeviceList{{"B"}});

    // Has to exist before the pass, so that the error line printed during it is captured.
    CapturedStdout out;
    process_gui_queue(f.window, queue);
    // A was put before the failing message and is in the list; B was put after it and is not.
    // Watch stays in front because it is the name shown.
    QCOMPARE(f.device_list(), QStringList({"Watch", "A"}));
    // The failed start is counted too, since the fixture records the call.
    QCOMPARE(f.starts.size(), size_t(2));
    // The reading and the list with B are still waiting: the error ended the pass at the message
    // that caused it.
    QVERIFY(!queue.empty());
    QCOMPARE(out.lines(), QStringList{"[ERROR] settings file not writable"});

    // The next pass was set before the error left, and takes the rest.
    QTRY_VERIFY_WITH_TIMEOUT(queue.empty(), patience_ms);
    // B has replaced A, as each scan result replaces the one before, while the shown name Watch is
    // kept.
    QCOMPARE(f.device_list(), QStringList({"Watch", "B"}));
    // A reading is shown just while protection is active, so this also proves that the failed
    // restart left it on.
    QCOMPARE(f.window->lbl_live_rssi()->text(), QStringLiteral("🟢  EMA: -50.0 dBm  │  Live: -50 dBm"));
}

void TestGuiPoll::nothing_after_force_close()
{
    // On the heap, so that the fixture can be deleted in the middle of the test, once the window
    // is gone.
    auto* f = new GuiFixture;
    // A QPointer turns null when its object is destroyed, which is what the wait below looks for.
    QPointer<ProximityGUI> window = f->window;
    GuiQueue queue;
    start_gui_poll(*window, queue);
    // Closed for good (the program quits) before the pass for this runs.
    queue.put(DeviceList{{"A"}});
    // No event loop turns between the put and this call, so no pass has had the chance to take A.
    window->force_close();
    QTRY_VERIFY_WITH_TIMEOUT(!window, patience_ms);
    delete f;
    // The poll went with the window: nothing is posted or taken any more.
    queue.put(DeviceList{{"B"}});
    // Both calls deliver whatever is still posted or due. A pass left behind by the poll would run
    // here and take messages.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    // A from before the close and B from after it.
    QCOMPARE(drain(queue), 2);
}

void TestGuiPoll::each_put_wakes_a_pass()
{
    GuiFixture f;
    GuiQueue queue;
    // Waiting before the poll starts: taken at once.
    queue.put(DeviceList{{QStringLiteral("0")}});
    GuiPoll& poll = start_gui_poll(*f.window, queue);
    QTRY_VERIFY_WITH_TIMEOUT(queue.empty(), patience_ms);
    // Each message is put after the pass that took the one before.
    for (const QString& name : {QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C")}) {
        // The first name, 0, became the shown one and stays in front, so the list after this put
        // reads 0, A and last() is the newest name.
        queue.put(DeviceList{{name}});
        QTRY_VERIFY_WITH_TIMEOUT(queue.empty(), patience_ms);
        QCOMPARE(f.device_list().last(), name);
    }
    // Idle: no pass waits on a timer.
    QVERIFY(!poll.pass_pending());
}

void TestGuiPoll::passes_keep_their_distance()
{
    GuiFixture f;
    GuiQueue queue;
    GuiPoll& poll = start_gui_poll(*f.window, queue);
    // When names reach the list.
    QElapsedTimer clock;
    clock.start();
    QList<qint64> inserted;
    // A row is inserted while a pass handles a DeviceList, so the recorded times are taken inside
    // the passes and not when the test notices an empty queue.
    connect(f.window->device_combo()->model(), &QAbstractItemModel::rowsInserted, this,
            [&] { inserted << clock.elapsed(); });

    queue.put(DeviceList{{QStringLiteral("A")}});
    QTRY_VERIFY_WITH_TIMEOUT(queue.empty(), patience_ms);
    // Right behind the first pass: the next waits for its turn.
    queue.put(DeviceList{{QStringLiteral("B")}});
    queue.put(DeviceList{{QStringLiteral("C")}});
    QTRY_VERIFY_WITH_TIMEOUT(queue.empty(), patience_ms);
    QCOMPARE(f.device_list().last(), QStringLiteral("C"));
    // The first pass's names against the last pass's.
    QVERIFY(!inserted.isEmpty());
    // One millisecond of slack, because elapsed() counts whole milliseconds.
    QVERIFY2(inserted.last() - inserted.first() >= gui_pass_gap_ms - 1,
             qPrintable(QStringLiteral("%1 ms apart").arg(inserted.last() - inserted.first())));
    QVERIFY(!poll.pass_pending());
}

void TestGuiPoll::readings_wait_for_their_turn()
{
    GuiFixture f;
    f.type_device(QStringLiteral("Watch"));
    GuiQueue queue;
    f.window->toggle_protection();
    GuiPoll& poll = start_gui_poll(*f.window, queue);
    // The moment of a pass: when its names reach the list.
    QElapsedTimer clock;
    clock.start();
    // Stays -1 until a pass has put a name in the list, which the check below relies on. Readings
    // insert no rows, so they do not move it afterwards.
    qint64 names_shown = -1;
    connect(f.window->device_combo()->model(), &QAbstractItemModel::rowsInserted, this,
            [&] { names_shown = clock.elapsed(); });
    queue.put(DeviceList{{QStringLiteral("A")}});
    QTRY_VERIFY_WITH_TIMEOUT(queue.empty(), patience_ms);
    QVERIFY(names_shown >= 0);

    // Readings right behind that pass wait for the slower turn.
    for (int rssi : {-45, -50}) {
        queue.put(LiveStatus{double(rssi), rssi, false});
        // Delivers the wake that the put posted without waiting for the timer, so the pass can be
        // seen scheduled but not yet run.
        QCoreApplication::sendPostedEvents();
        QVERIFY(poll.pass_pending());
        // More than the short gap still to go shows that a reading is timed by the longer one. The
        // second reading must not bring it forward either.
        QVERIFY2(poll.pass_due_in_ms() > gui_pass_gap_ms,
                 qPrintable(QStringLiteral("due in %1 ms").arg(poll.pass_due_in_ms())));
    }
    const QString newest = QStringLiteral("🟢  EMA: -50.0 dBm  │  Live: -50 dBm");
    // Turns the event loop until the delayed pass has run. The last reading, -50, must be the one
    // left showing.
    QTRY_COMPARE_WITH_TIMEOUT(f.window->lbl_live_rssi()->text(), newest, patience_ms);
    const qint64 reading_seen = clock.elapsed();
    QVERIFY2(reading_seen - names_shown >= gui_reading_gap_ms - 1,
             qPrintable(QStringLiteral("%1 ms apart").arg(reading_seen - names_shown)));
    QVERIFY(queue.empty());
    QVERIFY(!poll.pass_pending());
}

void TestGuiPoll::other_messages_do_not_wait_for_readings_data()
{
    // Holds any kind of message, so one test body serves all four rows.
    QTest::addColumn<GuiMessage>("other");
    QTest::addColumn<QString>("live_text");

    QTest::newRow("the lock") << GuiMessage{LiveStatus{0, 0, true}} << lock_text;
    QTest::newRow("a failed lock") << GuiMessage{LockFailed{}} << QStringLiteral("⚠  Blokada nie powiodła się!");
    QTest::newRow("an unconfirmed lock") << GuiMessage{LockUnconfirmed{}} << QStringLiteral("⚠  Blokada niepotwierdzona");
    QTest::newRow("a lost scan") << GuiMessage{ScannerError{BleError(QStringLiteral("gone"), BleCause::no_adapter)}}
                                 << QStringLiteral("⚠  Brak adaptera Bluetooth — podłącz go");
}

// A message that is not a reading, put while readings wait for their turn,
// brings the pass forward to the short gap, and the readings go with it.
void TestGuiPoll::other_messages_do_not_wait_for_readings()
{
    QFETCH(GuiMessage, other);
    QFETCH(QString, live_text);

    GuiFixture f;
    f.type_device(QStringLiteral("Watch"));
    GuiQueue queue;
    f.window->toggle_protection();
    GuiPoll& poll = start_gui_poll(*f.window, queue);
    // This first reading gets its pass over with, so that the next one has a pass to keep its
    // distance from.
    queue.put(LiveStatus{-40, -40, false});
    QTRY_VERIFY_WITH_TIMEOUT(queue.empty(), patience_ms);

    queue.put(LiveStatus{-45, -45, false});
    QCoreApplication::sendPostedEvents();
    // Makes sure the long wait is really on; without it the shorter time below would prove
    // nothing.
    QVERIFY(poll.pass_due_in_ms() > gui_pass_gap_ms);
    queue.put(other);
    QCoreApplication::sendPostedEvents();
    QVERIFY(poll.pass_pending());
    QVERIFY2(poll.pass_due_in_ms() <= gui_pass_gap_ms,
             qPrintable(QStringLiteral("due in %1 ms").arg(poll.pass_due_in_ms())));
    QTRY_VERIFY_WITH_TIMEOUT(queue.empty(), patience_ms);
    // The reading of -45 went in the same pass but was put first, so the other message's text is
    // the one left.
    QCOMPARE(f.window->lbl_live_rssi()->text(), live_text);
}

void TestGuiPoll::no_window_takes_nothing()
{
    GuiQueue queue;
    queue.put(DeviceList{{"A"}});
    // Without a window the call must return before taking anything, so the message is still there
    // to be counted.
    process_gui_queue(nullptr, queue);
    QCoreApplication::sendPostedEvents();
    QCOMPARE(drain(queue), 1);
}

// Supplies main() with an application object and runs the slots. The .moc file is included because
// the Q_OBJECT class is declared in this source file.
QTEST_MAIN(TestGuiPoll)
#include "test_gui_poll.moc"
