#include "app/controller.h"
#include "app/window_wiring.h"
#include "support/controller_rig.h"
#include "support/patience.h"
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
    ControllerRig rig;
    int changes = 0;
    QPointer<ProximityGUI> window = make_main_window(*rig.controller, [this] { ++changes; });
    QTemporaryDir resources;
    Tray tray{resources.path(), tray_hooks(window, *rig.controller)};

    TrayOnWindow() { window->show(); }
    ~TrayOnWindow() { delete window.data(); }

    QAction* item(int index) { return tray.menu().actions().at(index); }
    void start(const QString& device)
    {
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
};

void TestTrayStop::stop_item_only_ever_stops_data()
{
    QTest::addColumn<bool>("active");
    QTest::addColumn<int>("choices");
    QTest::addColumn<QString>("status");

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
    const int changes_before = f.changes;
    for (int i = 0; i < choices; ++i)
        f.item(1)->trigger();

    // The window shows it off, and the controller holds no monitor.
    QVERIFY(!f.window->is_active());
    QCOMPARE(f.window->btn_toggle()->text(), QStringLiteral("🛡  Aktywuj Ochronę"));
    QCOMPARE(f.window->lbl_live_rssi()->text(), status);
    QVERIFY(!f.rig.controller->scanner());
    // Every choice went through the window's own stop, none started again.
    QCOMPARE(f.changes - changes_before, choices);
    // Once the worker loop has done what it was handed: one scan at most, and
    // none left running.
    f.rig.on_loop([] {});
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
    QTRY_VERIFY_WITH_TIMEOUT(!f.window, patience_ms);
    QTRY_VERIFY_WITH_TIMEOUT(!f.rig.controller->worker().exists(), patience_ms);
}

QTEST_MAIN(TestTrayStop)
#include "test_tray_stop.moc"
