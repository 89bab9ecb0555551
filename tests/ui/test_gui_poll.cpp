#include "handover/gui_poll.h"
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
#include <QWindow>

using namespace korvane;
using korvane::test::CapturedStdout;
using korvane::test::GuiFixture;
using korvane::test::patience_ms;

namespace {

const QString lock_text = QStringLiteral("🔴  ZABLOKOWANE!  (Czekam na sygnał)");

// Counts the messages left, emptying the queue.
int drain(GuiQueue& queue)
{
    int count = 0;
    while (queue.take())
        ++count;
    return count;
}

} // namespace

class TestGuiPoll : public QObject {
    Q_OBJECT

private slots:
    void pass_handles_waiting_messages_oldest_first_data();
    void pass_handles_waiting_messages_oldest_first();
    void each_kind_reaches_its_operation();
    void unknown_kind_consumed_silently();
    void error_leaves_later_messages_for_next_pass();
    void nothing_after_force_close();
    void each_put_wakes_a_pass();
    void passes_keep_their_distance();
    void readings_wait_for_their_turn();
    void other_messages_do_not_wait_for_readings_data();
    void other_messages_do_not_wait_for_readings();
    void no_window_takes_nothing();
    void deiconify_shows_and_keeps_on_top_briefly_data();
    void deiconify_shows_and_keeps_on_top_briefly();
};

void TestGuiPoll::pass_handles_waiting_messages_oldest_first_data()
{
    QTest::addColumn<QList<GuiMessage>>("messages");
    QTest::addColumn<QString>("live_text");

    const GuiMessage toggle = GuiMessage::toggle_protection();
    const GuiMessage reading = GuiMessage::update_live_status(-67.34, -66, false);
    const GuiMessage lock = GuiMessage::update_live_status(0, 0, true);
    QTest::newRow("start, reading, lock") << QList<GuiMessage>{toggle, reading, lock} << lock_text;
    QTest::newRow("start, reading, failed lock")
        << QList<GuiMessage>{toggle, reading, GuiMessage::lock_failed()} << QStringLiteral("⚠  Blokada nie powiodła się!");
    QTest::newRow("start, lock, reading")
        << QList<GuiMessage>{toggle, lock, reading} << QStringLiteral("🟢  EMA: -67.3 dBm  │  Live: -66 dBm");
    QTest::newRow("reading before the start") << QList<GuiMessage>{reading, toggle}
                                              << QStringLiteral("⏳  Uruchamianie…");
    QTest::newRow("start then stop") << QList<GuiMessage>{toggle, reading, toggle}
                                     << QStringLiteral("●  Zatrzymano");
}

void TestGuiPoll::pass_handles_waiting_messages_oldest_first()
{
    QFETCH(QList<GuiMessage>, messages);
    QFETCH(QString, live_text);

    GuiFixture f;
    f.type_device(QStringLiteral("Watch"));
    GuiQueue queue;
    for (const GuiMessage& message : messages)
        queue.put(message);
    process_gui_queue(f.window, queue);
    QVERIFY(queue.empty());
    QCOMPARE(f.window->lbl_live_rssi()->text(), live_text);
}

void TestGuiPoll::each_kind_reaches_its_operation()
{
    GuiFixture f;
    GuiQueue queue;
    queue.put(GuiMessage::update_devices({"A", "B"}));
    queue.put(GuiMessage::toggle_protection());
    queue.put(GuiMessage::scanner_error(QStringLiteral("adapter gone")));
    queue.put(GuiMessage::calibration_done({true, -95, QString()}));
    process_gui_queue(f.window, queue);

    QCOMPARE(f.window->device_combo()->currentText(), QStringLiteral("A"));
    QVERIFY(f.window->is_active());
    QCOMPARE(f.window->slider_rssi()->get(), -90);
    QCOMPARE(f.window->lbl_calibrate_status()->text(), QStringLiteral("✓  Próg: -90 dBm"));
    // The result restarted protection with the new threshold.
    QCOMPARE(f.starts.size(), size_t(2));
    QCOMPARE(f.starts.back(), GuiFixture::Start(QStringLiteral("A"), -90, 1.0));
    // The scanner error was shown before the restart replaced it.
    QCOMPARE(f.window->lbl_live_rssi()->text(), QStringLiteral("⏳  Uruchamianie…"));

    queue.put(GuiMessage::scanner_error(BleError(QStringLiteral("adapter gone"), BleCause::no_adapter)));
    process_gui_queue(f.window, queue);
    QCOMPARE(f.window->lbl_live_rssi()->text(), QStringLiteral("⚠  Brak adaptera Bluetooth — podłącz go"));

    // A failed discovery leaves the list and brings the scan button back.
    queue.put(GuiMessage::toggle_protection());
    queue.put(GuiMessage::scan_failed(BleError(QStringLiteral("adapter gone"), BleCause::no_adapter)));
    process_gui_queue(f.window, queue);
    QCOMPARE(f.device_list(), (QStringList{"A", "B"}));
    QVERIFY(f.window->btn_scan()->isEnabled());
    QCOMPARE(f.window->lbl_live_rssi()->text(), QStringLiteral("⚠  Brak adaptera Bluetooth — podłącz go"));
}

void TestGuiPoll::unknown_kind_consumed_silently()
{
    GuiFixture f;
    GuiQueue queue;
    queue.put({static_cast<GuiMessage::Kind>(99), QStringList{QStringLiteral("x")}});
    queue.put(GuiMessage::update_devices({"A"}));
    CapturedStdout out;
    process_gui_queue(f.window, queue);
    QVERIFY(queue.empty());
    QCOMPARE(f.device_list(), QStringList{"A"});
    QVERIFY(out.lines().isEmpty());
}

void TestGuiPoll::error_leaves_later_messages_for_next_pass()
{
    GuiFixture f(true);
    f.type_device(QStringLiteral("Watch"));
    GuiQueue queue;
    queue.put(GuiMessage::update_devices({"A"}));
    queue.put(GuiMessage::toggle_protection()); // its start fails
    queue.put(GuiMessage::update_live_status(-50.0, -50, false));
    queue.put(GuiMessage::update_devices({"B"}));

    CapturedStdout out;
    process_gui_queue(f.window, queue);
    QCOMPARE(f.device_list(), QStringList({"Watch", "A"}));
    QCOMPARE(f.starts.size(), size_t(1));
    QVERIFY(!queue.empty());
    QCOMPARE(out.lines(), QStringList{"[ERROR] settings file not writable"});

    // The next pass was set before the error left, and takes the rest.
    QTRY_VERIFY_WITH_TIMEOUT(queue.empty(), patience_ms);
    QCOMPARE(f.device_list(), QStringList({"Watch", "B"}));
    QCOMPARE(f.window->lbl_live_rssi()->text(), QStringLiteral("🟢  EMA: -50.0 dBm  │  Live: -50 dBm"));
}

void TestGuiPoll::nothing_after_force_close()
{
    auto* f = new GuiFixture;
    QPointer<ProximityGUI> window = f->window;
    GuiQueue queue;
    start_gui_poll(*window, queue);
    queue.put(GuiMessage::force_close());
    queue.put(GuiMessage::update_devices({"A"}));
    QTRY_VERIFY_WITH_TIMEOUT(!window, patience_ms);
    delete f;
    // The poll went with the window: nothing is posted or taken any more.
    queue.put(GuiMessage::update_devices({"B"}));
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    QCOMPARE(drain(queue), 2);
}

void TestGuiPoll::each_put_wakes_a_pass()
{
    GuiFixture f;
    GuiQueue queue;
    // Waiting before the poll starts: taken at once.
    queue.put(GuiMessage::update_devices({QStringLiteral("0")}));
    GuiPoll& poll = start_gui_poll(*f.window, queue);
    QTRY_VERIFY_WITH_TIMEOUT(queue.empty(), patience_ms);
    // Each message is put after the pass that took the one before.
    for (const QString& name : {QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C")}) {
        queue.put(GuiMessage::update_devices({name}));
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
    connect(f.window->device_combo()->model(), &QAbstractItemModel::rowsInserted, this,
            [&] { inserted << clock.elapsed(); });

    queue.put(GuiMessage::update_devices({QStringLiteral("A")}));
    QTRY_VERIFY_WITH_TIMEOUT(queue.empty(), patience_ms);
    // Right behind the first pass: the next waits for its turn.
    queue.put(GuiMessage::update_devices({QStringLiteral("B")}));
    queue.put(GuiMessage::update_devices({QStringLiteral("C")}));
    QTRY_VERIFY_WITH_TIMEOUT(queue.empty(), patience_ms);
    QCOMPARE(f.device_list().last(), QStringLiteral("C"));
    // The first pass's names against the last pass's.
    QVERIFY(!inserted.isEmpty());
    QVERIFY2(inserted.last() - inserted.first() >= gui_pass_gap_ms - 1,
             qPrintable(QStringLiteral("%1 ms apart").arg(inserted.last() - inserted.first())));
    QVERIFY(!poll.pass_pending());
}

void TestGuiPoll::readings_wait_for_their_turn()
{
    GuiFixture f;
    f.type_device(QStringLiteral("Watch"));
    GuiQueue queue;
    GuiPoll& poll = start_gui_poll(*f.window, queue);
    queue.put(GuiMessage::toggle_protection());
    QTRY_VERIFY_WITH_TIMEOUT(queue.empty(), patience_ms);
    // The moment of a pass: when its names reach the list.
    QElapsedTimer clock;
    clock.start();
    qint64 names_shown = -1;
    connect(f.window->device_combo()->model(), &QAbstractItemModel::rowsInserted, this,
            [&] { names_shown = clock.elapsed(); });
    queue.put(GuiMessage::update_devices({QStringLiteral("A")}));
    QTRY_VERIFY_WITH_TIMEOUT(queue.empty(), patience_ms);
    QVERIFY(names_shown >= 0);

    // Readings right behind that pass wait for the slower turn.
    for (int rssi : {-45, -50}) {
        queue.put(GuiMessage::update_live_status(rssi, rssi, false));
        QCoreApplication::sendPostedEvents();
        QVERIFY(poll.pass_pending());
        QVERIFY2(poll.pass_due_in_ms() > gui_pass_gap_ms,
                 qPrintable(QStringLiteral("due in %1 ms").arg(poll.pass_due_in_ms())));
    }
    const QString newest = QStringLiteral("🟢  EMA: -50.0 dBm  │  Live: -50 dBm");
    QTRY_COMPARE_WITH_TIMEOUT(f.window->lbl_live_rssi()->text(), newest, patience_ms);
    const qint64 reading_seen = clock.elapsed();
    QVERIFY2(reading_seen - names_shown >= gui_reading_gap_ms - 1,
             qPrintable(QStringLiteral("%1 ms apart").arg(reading_seen - names_shown)));
    QVERIFY(queue.empty());
    QVERIFY(!poll.pass_pending());
}

void TestGuiPoll::other_messages_do_not_wait_for_readings_data()
{
    QTest::addColumn<GuiMessage>("other");
    QTest::addColumn<QString>("live_text");

    QTest::newRow("the lock") << GuiMessage::update_live_status(0, 0, true) << lock_text;
    QTest::newRow("a failed lock") << GuiMessage::lock_failed() << QStringLiteral("⚠  Blokada nie powiodła się!");
    QTest::newRow("an unconfirmed lock") << GuiMessage::lock_unconfirmed() << QStringLiteral("⚠  Blokada niepotwierdzona");
    QTest::newRow("a stop") << GuiMessage::toggle_protection() << QStringLiteral("●  Zatrzymano");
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
    GuiPoll& poll = start_gui_poll(*f.window, queue);
    queue.put(GuiMessage::toggle_protection());
    queue.put(GuiMessage::update_live_status(-40, -40, false));
    QTRY_VERIFY_WITH_TIMEOUT(queue.empty(), patience_ms);

    queue.put(GuiMessage::update_live_status(-45, -45, false));
    QCoreApplication::sendPostedEvents();
    QVERIFY(poll.pass_due_in_ms() > gui_pass_gap_ms);
    queue.put(other);
    QCoreApplication::sendPostedEvents();
    QVERIFY(poll.pass_pending());
    QVERIFY2(poll.pass_due_in_ms() <= gui_pass_gap_ms,
             qPrintable(QStringLiteral("due in %1 ms").arg(poll.pass_due_in_ms())));
    QTRY_VERIFY_WITH_TIMEOUT(queue.empty(), patience_ms);
    QCOMPARE(f.window->lbl_live_rssi()->text(), live_text);
}

void TestGuiPoll::no_window_takes_nothing()
{
    GuiQueue queue;
    queue.put(GuiMessage::update_devices({"A"}));
    process_gui_queue(nullptr, queue);
    QCoreApplication::sendPostedEvents();
    QCOMPARE(drain(queue), 1);
}

void TestGuiPoll::deiconify_shows_and_keeps_on_top_briefly_data()
{
    QTest::addColumn<bool>("hidden");
    QTest::newRow("hidden to the tray") << true;
    QTest::newRow("already shown") << false;
}

void TestGuiPoll::deiconify_shows_and_keeps_on_top_briefly()
{
    QFETCH(bool, hidden);

    GuiFixture f;
    QVERIFY(QTest::qWaitForWindowExposed(f.window));
    const WId native = f.window->winId();
    if (hidden)
        f.window->hide();
    // Once back, the window stays: no hiding, no new native window.
    struct HideCounter : QObject {
        int hides = 0;
        bool eventFilter(QObject*, QEvent* event) override
        {
            hides += event->type() == QEvent::Hide ? 1 : 0;
            return false;
        }
    } counter;
    f.window->installEventFilter(&counter);

    GuiQueue queue;
    queue.put(GuiMessage::deiconify());
    process_gui_queue(f.window, queue);
    QVERIFY(f.window->isVisible());
    QVERIFY(f.window->windowHandle()->flags() & Qt::WindowStaysOnTopHint);
    QTRY_VERIFY_WITH_TIMEOUT(!(f.window->windowHandle()->flags() & Qt::WindowStaysOnTopHint), patience_ms);
    QVERIFY(f.window->isVisible());
    QCOMPARE(counter.hides, 0);
    QCOMPARE(f.window->winId(), native);
}

QTEST_MAIN(TestGuiPoll)
#include "test_gui_poll.moc"
