#include "desktop/tray.h"
#include "handover/gui_poll.h"
#include "support/gui_fixture.h"

#include <QAction>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

using namespace korvane;
using korvane::test::GuiFixture;

// The tray's stop item on a real window, wired as the program wires it.
class TestTrayStop : public QObject {
    Q_OBJECT

private slots:
    void stop_item_only_ever_stops_data();
    void stop_item_only_ever_stops();
};

void TestTrayStop::stop_item_only_ever_stops_data()
{
    QTest::addColumn<bool>("active");
    QTest::addColumn<int>("choices");
    QTest::addColumn<QString>("status");

    // Both choices land before the next pass of the GUI message poll.
    QTest::newRow("on, chosen twice") << true << 2 << QStringLiteral("●  Zatrzymano");
    QTest::newRow("on, chosen once") << true << 1 << QStringLiteral("●  Zatrzymano");
    QTest::newRow("off: nothing visible changes") << false << 1 << QStringLiteral("●  Oczekuje na start");
}

void TestTrayStop::stop_item_only_ever_stops()
{
    QFETCH(bool, active);
    QFETCH(int, choices);
    QFETCH(QString, status);

    GuiFixture f;
    GuiQueue queue;
    QTemporaryDir resources;
    int controller_stops = 0;
    Tray tray(queue, resources.path(),
              {[&f] { f.window->stop_protection(); }, [&controller_stops] { ++controller_stops; }, [] {}});
    f.type_device(QStringLiteral("Watch"));
    if (active)
        f.window->toggle_protection();

    QAction* stop = tray.menu().actions().at(1);
    for (int i = 0; i < choices; ++i)
        stop->trigger();
    process_gui_queue(f.window, queue);

    QVERIFY(!f.window->is_active());
    QCOMPARE(f.window->btn_toggle()->text(), QStringLiteral("🛡  Aktywuj Ochronę"));
    QCOMPARE(f.window->lbl_live_rssi()->text(), status);
    // Protection started once at most, and every choice stopped it.
    QCOMPARE(f.starts.size(), size_t(active ? 1 : 0));
    QCOMPARE(f.stops, choices);
    QCOMPARE(controller_stops, 0);
}

QTEST_MAIN(TestTrayStop)
#include "test_tray_stop.moc"
