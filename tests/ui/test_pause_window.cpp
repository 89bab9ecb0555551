// The main window's pause: its buttons while protection runs, what it asks
// the controller for, what it shows of the controller's answers, and the
// calibration it does not offer while paused.
#include "core/pause_lengths.h"
#include "support/gui_fixture.h"
#include "ui/theme.h"

#include <QCoreApplication>
#include <QEvent>
#include <QLabel>
#include <QPushButton>
#include <QTest>

using namespace korvane;
using korvane::test::GuiFixture;

namespace {

const QDateTime until_1435(QDate(2026, 12, 18), QTime(14, 35));

// The window with its pause recorded: each request, "pause S" (S the
// seconds, or none), or "resume".
struct PauseFixture : GuiFixture {
    QStringList requests;

    PauseFixture()
    {
        window->set_pause_callbacks(
            [this](std::optional<double> seconds) {
                requests << (seconds ? QStringLiteral("pause %1").arg(*seconds) : QStringLiteral("pause"));
            },
            [this] { requests << QStringLiteral("resume"); });
        window->set_on_protection_change([this] { ++changes; });
    }
    void start()
    {
        type_device(QStringLiteral("Watch"));
        QTest::mouseClick(window->btn_toggle(), Qt::LeftButton);
        window->update_live_status(-60.0, -60, false);
    }
    QString status() const { return window->lbl_live_rssi()->text(); }

    int changes = 0;
};

QPushButton* pause_button(const ProximityGUI& window, int which)
{
    const QList<QPushButton*> buttons{window.btn_pause_short(), window.btn_pause_long(), window.btn_pause_open()};
    return buttons.at(which);
}

} // namespace

class TestPauseWindow : public QObject {
    Q_OBJECT

private slots:
    void pause_buttons_ask_and_show_until_when_data();
    void pause_buttons_ask_and_show_until_when();
    void refused_pause_gives_the_buttons_back();
    void stop_during_a_pause_ends_it();
    void no_calibration_while_paused_and_no_pause_while_calibrating();
};

void TestPauseWindow::pause_buttons_ask_and_show_until_when_data()
{
    QTest::addColumn<int>("button");
    QTest::addColumn<QString>("request");
    QTest::addColumn<std::optional<QDateTime>>("until");
    QTest::addColumn<QString>("shown");

    QTest::newRow("15 minutes") << 0 << QStringLiteral("pause %1").arg(PAUSE_SHORT_SECONDS)
                                << std::optional<QDateTime>(until_1435)
                                << QStringLiteral("⏸  Ochrona wstrzymana do 14:35");
    QTest::newRow("1 hour") << 1 << QStringLiteral("pause %1").arg(PAUSE_LONG_SECONDS)
                            << std::optional<QDateTime>(until_1435) << QStringLiteral("⏸  Ochrona wstrzymana do 14:35");
    QTest::newRow("until resumed") << 2 << QStringLiteral("pause") << std::optional<QDateTime>()
                                   << QStringLiteral("⏸  Ochrona wstrzymana do wznowienia");
}

void TestPauseWindow::pause_buttons_ask_and_show_until_when()
{
    QFETCH(int, button);
    QFETCH(QString, request);
    QFETCH(std::optional<QDateTime>, until);
    QFETCH(QString, shown);

    PauseFixture f;
    // Off: nothing to pause, and the row is not shown.
    QVERIFY(!f.window->btn_pause_short()->isVisible());
    QVERIFY(!f.window->pause_protection(std::nullopt));
    const QRect toggle_before(f.window->btn_toggle()->mapTo(f.window, QPoint()), f.window->btn_toggle()->size());
    f.start();
    QVERIFY(pause_button(*f.window, button)->isVisible());
    // The row comes under the toggle, which stays where it was, and fits in
    // the window.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    QCOMPARE(QRect(f.window->btn_toggle()->mapTo(f.window, QPoint()), f.window->btn_toggle()->size()),
             toggle_before);
    const QWidget* row = f.window->btn_resume()->parentWidget();
    const QRect row_rect(row->mapTo(f.window, QPoint()), row->size());
    QVERIFY2(row_rect.top() >= toggle_before.bottom() && row_rect.bottom() < f.window->height(),
             qPrintable(QStringLiteral("%1..%2").arg(row_rect.top()).arg(row_rect.bottom())));
    QVERIFY(!f.window->btn_resume()->isVisible());

    QTest::mouseClick(pause_button(*f.window, button), Qt::LeftButton);
    QCOMPARE(f.requests, QStringList{request});
    // Asked for, not yet confirmed: said so, and only the resume offered.
    QCOMPARE(f.status(), QStringLiteral("⏳  Wstrzymywanie ochrony…"));
    QVERIFY(f.window->is_paused());
    QVERIFY(f.window->btn_resume()->isVisible());
    QVERIFY(!pause_button(*f.window, button)->isVisible());
    QVERIFY(!f.window->btn_calibrate()->isEnabled());
    // A second request while paused asks nothing.
    QVERIFY(!f.window->pause_protection(PAUSE_SHORT_SECONDS));
    QCOMPARE(f.requests.size(), 1);

    f.window->show_pause_state({PauseState::Kind::paused, until});
    QCOMPARE(f.status(), shown);
    QCOMPARE(f.window->pause_text(), std::optional<QString>(shown.mid(3)));
    QCOMPARE(f.window->lbl_live_rssi()->palette().color(QPalette::WindowText), WARNING);
    // A reading or a lock from before the pause does not hide until when.
    f.window->update_live_status(-55.0, -55, false);
    f.window->update_live_status(0, 0, true);
    QCOMPARE(f.status(), shown);

    // The pause ends (by itself or asked for): the controller says so, and
    // the next reading shows as before.
    QTest::mouseClick(f.window->btn_resume(), Qt::LeftButton);
    QCOMPARE(f.requests.last(), QStringLiteral("resume"));
    QCOMPARE(f.status(), QStringLiteral("⏳  Wznawianie ochrony…"));
    f.window->show_pause_state({PauseState::Kind::resumed, std::nullopt});
    QCOMPARE(f.status(), QStringLiteral("⏳  Ochrona wznowiona, czekam na sygnał…"));
    QVERIFY(!f.window->is_paused());
    QCOMPARE(f.window->pause_text(), std::nullopt);
    QVERIFY(pause_button(*f.window, button)->isVisible());
    QVERIFY(!f.window->btn_resume()->isVisible());
    QVERIFY(f.window->btn_calibrate()->isEnabled());
    f.window->update_live_status(-58.0, -58, false);
    QCOMPARE(f.status(), QStringLiteral("🟢  EMA: -58.0 dBm  │  Live: -58 dBm"));
    QCOMPARE(f.stops, 0);
    QCOMPARE(f.starts.size(), size_t(1));
    // The tray heard of each change: start, pause asked, paused, resume
    // asked, resumed.
    QCOMPARE(f.changes, 5);
}

void TestPauseWindow::refused_pause_gives_the_buttons_back()
{
    PauseFixture f;
    f.start();
    QVERIFY(f.window->pause_protection(std::nullopt));
    f.window->show_pause_state({PauseState::Kind::refused, std::nullopt});
    QCOMPARE(f.status(), QStringLiteral("⚠  Nie można wstrzymać: ochrona nie działa"));
    QVERIFY(!f.window->is_paused());
    QVERIFY(f.window->btn_pause_open()->isVisible());
    QVERIFY(!f.window->btn_resume()->isVisible());
    QVERIFY(f.window->is_active());
}

void TestPauseWindow::stop_during_a_pause_ends_it()
{
    PauseFixture f;
    f.start();
    QVERIFY(f.window->pause_protection(PAUSE_SHORT_SECONDS));
    f.window->show_pause_state({PauseState::Kind::paused, until_1435});
    QTest::mouseClick(f.window->btn_toggle(), Qt::LeftButton);
    QCOMPARE(f.stops, 1);
    QVERIFY(!f.window->is_active());
    QVERIFY(!f.window->is_paused());
    QCOMPARE(f.status(), QStringLiteral("●  Zatrzymano"));
    QVERIFY(!f.window->btn_resume()->isVisible());
    QVERIFY(!f.window->btn_pause_short()->isVisible());
    QVERIFY(f.window->btn_calibrate()->isEnabled());
    // A late word of the pause changes nothing while protection is off.
    f.window->show_pause_state({PauseState::Kind::paused, until_1435});
    QCOMPARE(f.status(), QStringLiteral("●  Zatrzymano"));
    QVERIFY(!f.window->is_paused());

    // Started again, it runs unpaused.
    QTest::mouseClick(f.window->btn_toggle(), Qt::LeftButton);
    QVERIFY(f.window->is_active());
    QVERIFY(!f.window->is_paused());
    QVERIFY(f.window->btn_pause_short()->isVisible());
    QCOMPARE(f.requests, QStringList{QStringLiteral("pause %1").arg(PAUSE_SHORT_SECONDS)});
}

void TestPauseWindow::no_calibration_while_paused_and_no_pause_while_calibrating()
{
    PauseFixture f;
    f.start();
    // Calibrating: the monitor is the calibration's, so no pause.
    QTest::mouseClick(f.window->btn_calibrate(), Qt::LeftButton);
    QCOMPARE(f.calibrations.size(), 1);
    QVERIFY(!f.window->btn_pause_short()->isEnabled());
    QVERIFY(!f.window->pause_protection(PAUSE_SHORT_SECONDS));
    QVERIFY(f.requests.isEmpty());
    f.window->finish_calibration(true, -80);
    QVERIFY(f.window->btn_pause_short()->isEnabled());

    // Paused: the calibrate button is off, and a click asks for nothing.
    QVERIFY(f.window->pause_protection(std::nullopt));
    f.window->show_pause_state({PauseState::Kind::paused, std::nullopt});
    QVERIFY(!f.window->btn_calibrate()->isEnabled());
    QTest::mouseClick(f.window->btn_calibrate(), Qt::LeftButton);
    QCOMPARE(f.calibrations.size(), 1);
    QVERIFY(f.window->is_paused());
    QCOMPARE(f.status(), QStringLiteral("⏸  Ochrona wstrzymana do wznowienia"));
}

QTEST_MAIN(TestPauseWindow)
#include "test_pause_window.moc"
