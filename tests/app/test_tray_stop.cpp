/*
 * Drives the tray menu against a real window and controller, with only the BLE backend, the lock
 * and the clock replaced. A menu choice goes through the window to the controller, which hands
 * work to the worker loop. What the loop posts waits in a queue until process_gui_queue() gives it
 * to the window, and the tray then follows the window. Tests therefore call settle() or advance()
 * before they check anything that comes back from the loop, while effects on the calling side are
 * checked at once.
 */
#include "app/controller.h"
#include "app/window_wiring.h"
#include "support/controller_rig.h"
#include "support/patience.h"
#include "core/pause_lengths.h"
#include "ui/gui_poll.h"
#include "ui/proximity_gui.h"

#include <QAction>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

using namespace korvane;
using korvane::test::ControllerRig;
using korvane::test::patience_ms;

namespace {

// The program's window and tray on a controller with the fake backend,
// wired by the program's own functions.
struct TrayOnWindow {
    // The order of the members matters: the window and the tray are built on the controller in the
    // rig, so the rig comes first and is destroyed last.
    ControllerRig rig;
    int changes = 0;
    // A QPointer, because quitting deletes the window while the fixture lives on. It then turns
    // null, and the delete in the destructor does nothing.
    QPointer<ProximityGUI> window = make_main_window(*rig.controller, [this] { ++changes; });
    QTemporaryDir resources;
    Tray tray{resources.path(), tray_hooks(window, *rig.controller), tray_pause_hooks(window)};

    TrayOnWindow()
    {
        // Linked before the window is shown, so the tray misses no change from then on.
        tray_follows_window(tray, *window);
        window->show();
    }
    ~TrayOnWindow() { delete window.data(); }

    // By position: 0 shows the window, 1 stops protection and 2 quits.
    QAction* item(int index) { return tray.menu().actions().at(index); }
    // Matches the whole text, hidden items included, so a test can ask whether an item is offered.
    // Gives nullptr when no item has that text.
    QAction* item(const QString& text)
    {
        for (QAction* action : tray.menu().actions()) {
            if (action->text() == text)
                return action;
        }
        return nullptr;
    }
    // Runs the worker loop's work so far, then hands the window what it posted.
    void settle()
    {
        rig.on_loop([] {});
        process_gui_queue(window, rig.queue);
    }
    // Moves the clock on the worker loop, where the monitors sleep.
    void advance(double seconds)
    {
        rig.on_loop([&] { rig.clock.advance(seconds); });
        process_gui_queue(window, rig.queue);
    }
    void start(const QString& device)
    {
        // Typed as a user would, over whatever the field held. The last call is a toggle, so this
        // starts protection only while it is off; each test calls it at most once, on a new
        // fixture.
        QLineEdit* edit = window->device_combo()->lineEdit();
        edit->selectAll();
        QTest::keyClicks(edit, device);
        window->toggle_protection();
    }
};

} // namespace

class TestTrayStop : public QObject {
    Q_OBJECT

private slots:
    void stop_item_only_ever_stops_data();
    void stop_item_only_ever_stops();
    void show_item_brings_the_window_back();
    void quit_item_ends_protection_the_loop_and_the_window();
    void pause_from_the_tray_holds_off_locks_until_it_ends_data();
    void pause_from_the_tray_holds_off_locks_until_it_ends();
    void no_pause_from_the_tray_during_a_calibration();
};

void TestTrayStop::stop_item_only_ever_stops_data()
{
    QTest::addColumn<bool>("active");
    QTest::addColumn<int>("choices");
    QTest::addColumn<QString>("status");

    // The second choice is the one that matters: an item that toggled would start protection
    // again.
    QTest::newRow("on, chosen twice") << true << 2 << QStringLiteral("●  Zatrzymano");
    QTest::newRow("on, chosen once") << true << 1 << QStringLiteral("●  Zatrzymano");
    QTest::newRow("off: nothing visible changes") << false << 1 << QStringLiteral("●  Oczekuje na start");
}

void TestTrayStop::stop_item_only_ever_stops()
{
    QFETCH(bool, active);
    QFETCH(int, choices);
    QFETCH(QString, status);

    TrayOnWindow f;
    if (active) {
        f.start(QStringLiteral("Watch"));
        QVERIFY(f.rig.controller->scanner());
    }
    // Counted from here, so that changes made by start() are left out.
    const int changes_before = f.changes;
    for (int i = 0; i < choices; ++i)
        f.item(1)->trigger();

    // The window shows it off, and the controller holds no monitor.
    QVERIFY(!f.window->is_active());
    QCOMPARE(f.window->btn_toggle()->text(), QStringLiteral("🛡  Aktywuj Ochronę"));
    QCOMPARE(f.window->lbl_live_rssi()->text(), status);
    // Checked without waiting for the loop: the controller must let go of its monitor within the
    // call itself.
    QVERIFY(!f.rig.controller->scanner());
    // Every choice went through the window's own stop, none started again.
    QCOMPARE(f.changes - changes_before, choices);
    // Once the worker loop has done what it was handed: one scan at most, and
    // none left running.
    f.rig.on_loop([] {});
    // The start was handed to the loop before the stop, so that one scan is still in the record. A
    // second "start" would mean that a stop had been taken for a toggle.
    QCOMPARE(f.rig.ble.events().filter(QRegularExpression(QStringLiteral("^start "))).size(), active ? 1 : 0);
    QCOMPARE(f.rig.ble.running_scans(), 0);
}

void TestTrayStop::show_item_brings_the_window_back()
{
    TrayOnWindow f;
    f.window->hide();
    f.item(0)->trigger();
    QVERIFY(f.window->isVisible());
    QVERIFY(!f.window->isMinimized());
}

void TestTrayStop::quit_item_ends_protection_the_loop_and_the_window()
{
    TrayOnWindow f;
    f.start(QStringLiteral("Watch"));
    QVERIFY(f.rig.controller->scanner());
    f.item(2)->trigger();
    QVERIFY(!f.rig.controller->scanner());
    QVERIFY(f.window->is_closed());
    QVERIFY(!f.window->isVisible());
    // The window is closed and hidden at once, but its deletion and the end of the worker need
    // further turns of the event loop, so these two are waited for.
    QTRY_VERIFY_WITH_TIMEOUT(!f.window, patience_ms);
    QTRY_VERIFY_WITH_TIMEOUT(!f.rig.controller->worker().exists(), patience_ms);
}

void TestTrayStop::pause_from_the_tray_holds_off_locks_until_it_ends_data()
{
    QTest::addColumn<QString>("item");
    QTest::addColumn<double>("seconds"); // 0: until resumed
    QTest::addColumn<QString>("end");    // how it ends: "clock", "tray" or "window"

    QTest::newRow("15 minutes") << QStringLiteral("Wstrzymaj na 15 minut") << PAUSE_SHORT_SECONDS << QStringLiteral("clock");
    QTest::newRow("1 hour") << QStringLiteral("Wstrzymaj na 1 godzinę") << PAUSE_LONG_SECONDS << QStringLiteral("clock");
    QTest::newRow("until resumed from the tray") << QStringLiteral("Wstrzymaj do odwołania") << 0.0
                                                 << QStringLiteral("tray");
    QTest::newRow("15 minutes, resumed in the window") << QStringLiteral("Wstrzymaj na 15 minut") << PAUSE_SHORT_SECONDS
                                                       << QStringLiteral("window");
}

void TestTrayStop::pause_from_the_tray_holds_off_locks_until_it_ends()
{
    QFETCH(QString, item);
    QFETCH(double, seconds);
    QFETCH(QString, end);

    TrayOnWindow f;
    // Not offered while protection is off.
    QVERIFY(!f.item(item)->isVisible());
    f.start(QStringLiteral("Watch"));
    // The advertisement below needs a scan to hear it, and the scan starts on the loop some time
    // after start() returns.
    QTRY_COMPARE(f.rig.ble.running_scans(), 1);
    f.rig.on_loop([&] { f.rig.ble.advertise(QStringLiteral("Watch"), -50); });
    f.settle();
    QVERIFY(f.window->lbl_live_rssi()->text().startsWith(QStringLiteral("🟢")));
    QVERIFY(f.item(item)->isVisible());

    // The end shown comes from the wall clock, not from the rig's manual clock, and the minute may
    // turn during the click. A 15 minute pause chosen at 14:20:59 may show 14:35 or 14:36, so both
    // are accepted.
    const QDateTime before = QDateTime::currentDateTime();
    f.item(item)->trigger();
    f.settle();
    const QDateTime after = QDateTime::currentDateTime();
    // The window and the tray say until when, to the minute; only the
    // resume is offered.
    QString until = QStringLiteral("Ochrona wstrzymana do wznowienia");
    if (seconds > 0) {
        const QString early = before.addSecs(qint64(seconds)).toString(QStringLiteral("HH:mm"));
        const QString late = after.addSecs(qint64(seconds)).toString(QStringLiteral("HH:mm"));
        // The last five characters are the HH:mm part.
        const QString shown = f.window->lbl_live_rssi()->text().right(5);
        QVERIFY2(shown == early || shown == late, qPrintable(shown));
        until = QStringLiteral("Ochrona wstrzymana do ") + shown;
    }
    QCOMPARE(f.window->lbl_live_rssi()->text(), QStringLiteral("⏸  ") + until);
    QCOMPARE(f.tray.icon().toolTip(), QStringLiteral("Ostrend — ") + until);
    QVERIFY(!f.item(item)->isVisible());
    QVERIFY(f.item(QStringLiteral("Wznów ochronę"))->isVisible());
    QVERIFY(f.window->btn_resume()->isVisible());
    QVERIFY(!f.window->btn_calibrate()->isEnabled());
    QCOMPARE(f.rig.ble.running_scans(), 0);

    // The device is silent all through: no lock, however long, until the end.
    f.advance(seconds > 0 ? seconds - 1.0 / 64 : 10 * 3600.0);
    // A timed pause is now 1/64 s short of its end. That fraction is exact in binary, so the next
    // step lands on the end itself: 899.984375 + 0.015625 = 900.
    QCOMPARE(f.rig.locks.load(), 0);
    QVERIFY(f.window->is_paused());
    if (end == QLatin1String("clock"))
        f.advance(1.0 / 64);
    else if (end == QLatin1String("tray"))
        f.item(QStringLiteral("Wznów ochronę"))->trigger();
    else
        QTest::mouseClick(f.window->btn_resume(), Qt::LeftButton);
    // A resume from the tray or the window still has to pass through the loop; after the clock's
    // own end this changes nothing.
    f.settle();
    QVERIFY(!f.window->is_paused());
    QCOMPARE(f.window->lbl_live_rssi()->text(), QStringLiteral("⏳  Ochrona wznowiona, czekam na sygnał…"));
    QCOMPARE(f.tray.icon().toolTip(), QStringLiteral("Ostrend"));
    QVERIFY(f.item(item)->isVisible());
    QVERIFY(f.window->btn_calibrate()->isEnabled());
    QCOMPARE(f.rig.ble.running_scans(), 1);

    // Protection runs as before: still silent, the watchdog locks 6 s on.
    f.advance(5.9);
    // The long silence during the pause must not count. Only 5.9 s have passed since the resume,
    // and the next step makes it 6.1 s, past the watchdog's 6 s.
    QCOMPARE(f.rig.locks.load(), 0);
    f.advance(0.2);
    QCOMPARE(f.rig.locks.load(), 1);
    QCOMPARE(f.window->lbl_live_rssi()->text(), QStringLiteral("🔴  ZABLOKOWANE!  (Czekam na sygnał)"));
}

void TestTrayStop::no_pause_from_the_tray_during_a_calibration()
{
    TrayOnWindow f;
    f.start(QStringLiteral("Watch"));
    QTRY_COMPARE(f.rig.ble.running_scans(), 1);
    // The same action is kept through the whole test, as its state is what changes.
    QAction* pause = f.item(QStringLiteral("Wstrzymaj na 15 minut"));
    QVERIFY(pause->isEnabled());

    QTest::mouseClick(f.window->btn_calibrate(), Qt::LeftButton);
    // The calibration holds the monitor: the item is greyed and asks nothing.
    QVERIFY(pause->isVisible());
    // Qt ignores trigger() on a disabled action, so the choice below never reaches the window.
    QVERIFY(!pause->isEnabled());
    pause->trigger();
    QVERIFY(!f.window->is_paused());

    // Its 5 s over, protection goes on and may be paused again.
    f.rig.on_loop([] {});
    // The empty job before this lets the calibration begin its wait on the loop; time moved
    // earlier would not count towards its 5 s.
    f.advance(5.0);
    // Drains the queue on each try, since the button is enabled again only once the window has
    // been given the calibration's result.
    const auto calibrated = [&] {
        process_gui_queue(f.window, f.rig.queue);
        return f.window->btn_calibrate()->isEnabled();
    };
    QTRY_VERIFY_WITH_TIMEOUT(calibrated(), patience_ms);
    QVERIFY(pause->isEnabled());
    pause->trigger();
    f.settle();
    QVERIFY(f.window->is_paused());
    QCOMPARE(f.rig.ble.running_scans(), 0);
}

// Widgets need a full application object, unlike tests that run without a GUI.
QTEST_MAIN(TestTrayStop)
#include "test_tray_stop.moc"
