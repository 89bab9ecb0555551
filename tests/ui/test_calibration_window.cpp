/*
 * Drives the calibration window through its countdown, its wait and its two result faces, on a
 * clock that the test moves by hand. Each test shows a plain main window, opens a
 * CalibrationWindow over it and reads back labels, bar, geometry or pixels. Time passes through
 * ManualClock::advance, while deletion needs the Qt event loop, so tests that watch a window go
 * hold it in a QPointer that turns null. The clock is declared before the main window, which owns
 * the calibration window, so it outlives both.
 */
#include "support/manual_clock.h"
#include "support/patience.h"
#include "ui/calibration_window.h"
#include "ui/theme.h"
#include "ui_helpers.h"

#include <QFrame>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QTest>

using namespace korvane;
using korvane::test::ManualClock;
using korvane::test::near_colour;
using korvane::test::patience_ms;
using korvane::test::render;

namespace {

QColor text_colour(const QLabel* label)
{
    return label->palette().color(QPalette::WindowText);
}

// The countdown's texts in the order shown: each step also moves the bar.
struct CountdownTexts {
    // Starts with the text on show at construction, then gains an entry for each change of the
    // bar's value; a label that changes without the bar goes unseen.
    QStringList seen;

    explicit CountdownTexts(CalibrationWindow& window) : seen{window.lbl_countdown()->text()}
    {
        // The label must already hold its new text when the bar moves, or the list would lag a
        // step behind. The window is the connection's context, so the connection ends with it; the
        // lambda also holds this, so the recorder must stay where it was built.
        QObject::connect(window.progress(), &QProgressBar::valueChanged, &window,
                         [this, &window] { seen << window.lbl_countdown()->text(); });
    }
};

// Just under a millisecond, and exact in binary: readings a moment apart
// add up without rounding.
constexpr double moment = 1.0 / 1024;

// Checks that the window, its result shown, closes `seconds` of the clock
// from now, within a moment either side; then that it is deleted.
void closes_in(ManualClock& clock, const QPointer<CalibrationWindow>& window, double seconds)
{
    // Stops one moment short of the deadline, then one past it: for 1.2 s the clock stands at 1.2
    // - 1/1024, then at 1.2 + 1/1024, which pins the closing to about 2 ms.
    clock.advance(seconds - moment);
    QVERIFY2(window && window->isVisible(), "closed too early");
    QCOMPARE(QApplication::activeModalWidget(), window.data());
    clock.advance(2 * moment);
    QVERIFY2(!window || !window->isVisible(), "closed too late");
    // A closed window may live on until the event loop runs its deferred delete, so this polls for
    // the pointer to clear. A failed check returns from this helper only, so callers must ask
    // QTest::currentTestFailed() before going on.
    QTRY_VERIFY_WITH_TIMEOUT(!window, patience_ms);
}

} // namespace

class TestCalibrationWindow : public QObject {
    Q_OBJECT

private slots:
    void centred_over_master_data();
    void centred_over_master();
    void modal_dialog_of_master();
    void instruction_names_device_data();
    void instruction_names_device();
    void faces_data();
    void faces();
    void close_button_runs_close_action();
    void countdown_steps_once_a_second();
    void result_during_countdown_wins_and_closes_after_2200_ms();
    void waits_after_countdown_then_fails_and_closes_after_3000_ms();
};

void TestCalibrationWindow::centred_over_master_data()
{
    QTest::addColumn<QRect>("master");
    QTest::addColumn<QPoint>("position");

    // The offset is half the size difference, cut to whole pixels: x = 100 + (430 - 380) / 2 = 125
    // and y = 50 + (620 - 320) / 2 = 200. A width of 431 gives 51 / 2 = 25, the same x; 432 gives
    // 26.
    QTest::newRow("430 x 620 at 100,50") << QRect(100, 50, 430, 620) << QPoint(125, 200);
    QTest::newRow("431 wide, same x") << QRect(100, 50, 431, 620) << QPoint(125, 200);
    QTest::newRow("432 wide") << QRect(100, 50, 432, 621) << QPoint(126, 200);
    // 10 + (100 - 380) / 2 = -130 and 20 + (100 - 320) / 2 = -90: a main window smaller than the
    // dialog leads to negative coordinates, which are kept.
    QTest::newRow("small master, not clamped") << QRect(10, 20, 100, 100) << QPoint(-130, -90);
}

void TestCalibrationWindow::centred_over_master()
{
    QFETCH(QRect, master);
    QFETCH(QPoint, position);

    ManualClock clock;
    QWidget main;
    main.setGeometry(master);
    main.show();
    auto* window = new CalibrationWindow(main, QStringLiteral("Watch"), clock);
    QCOMPARE(window->geometry(), QRect(position, QSize(380, 320)));
}

void TestCalibrationWindow::modal_dialog_of_master()
{
    ManualClock clock;
    QWidget main;
    main.show();
    auto* window = new CalibrationWindow(main, QStringLiteral("Watch"), clock);
    QCOMPARE(window->windowTitle(), QStringLiteral("Kalibracja dystansu"));
    QVERIFY(window->isVisible());
    QVERIFY(window->isWindow());
    QCOMPARE(window->parentWidget(), &main);
    QCOMPARE(QApplication::activeModalWidget(), window);
    // Equal minimum and maximum sizes keep the user from resizing the window.
    QCOMPARE(window->minimumSize(), QSize(380, 320));
    QCOMPARE(window->maximumSize(), QSize(380, 320));

    QCOMPARE(window->lbl_icon()->text(), QStringLiteral("📡"));
    QCOMPARE(window->lbl_title()->text(), QStringLiteral("Kalibracja w toku…"));
    QCOMPARE(text_colour(window->lbl_title()), TEXT_PRIMARY);
    QCOMPARE(text_colour(window->lbl_instruction()), TEXT_SECONDARY);
    QCOMPARE(window->lbl_countdown()->text(), QStringLiteral("5"));
    QCOMPARE(text_colour(window->lbl_countdown()), ACCENT);
    QCOMPARE(window->progress_fraction(), 1.0);
    QCOMPARE(window->progress()->size(), QSize(280, 8));

    // The card is sampled 12 px in from its left and bottom edges, past the border; the window at
    // (4, 4), outside the card, where its own background shows.
    const QImage card = render(*window->main_frame());
    QVERIFY(near_colour(card.pixelColor(12, card.height() - 12), CARD_BG));
    QVERIFY(near_colour(render(*window).pixelColor(4, 4), BG_DARK));
}

void TestCalibrationWindow::instruction_names_device_data()
{
    QTest::addColumn<QString>("name");

    // Names go into the text as they are: inner quotes are not escaped and spaces at the ends are
    // not trimmed.
    QTest::newRow("plain") << QStringLiteral("Mi Band");
    QTest::newRow("with quotes") << QStringLiteral("My \"Phone\"");
    QTest::newRow("leading space kept") << QStringLiteral(" Watch ");
}

void TestCalibrationWindow::instruction_names_device()
{
    QFETCH(QString, name);

    ManualClock clock;
    QWidget main;
    main.show();
    auto* window = new CalibrationWindow(main, name, clock);
    QCOMPARE(window->lbl_instruction()->text(),
             QStringLiteral("Odejdź z urządzeniem\n\"") + name + QStringLiteral("\"\nna odległość ~2 metrów"));
    QVERIFY(window->lbl_instruction()->alignment() & Qt::AlignHCenter);
}

void TestCalibrationWindow::faces_data()
{
    QTest::addColumn<bool>("success");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("icon");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("instruction");
    QTest::addColumn<QString>("mark");
    QTest::addColumn<QColor>("colour");
    QTest::addColumn<QColor>("card");
    QTest::addColumn<double>("bar");

    // show_success() takes only the number, so the message column plays no part here; faces()
    // passes -75, which the expected text repeats.
    QTest::newRow("success -75") << true << QString() << QStringLiteral("✅") << QStringLiteral("Kalibracja zakończona!")
                                 << QStringLiteral("Nowy próg czułości: -75 dBm") << QStringLiteral("✓") << SUCCESS
                                 << QColor(0x0a, 0x36, 0x22) << 1.0;
    // An empty message brings up the default text, the same one that show_failure() gives without
    // an argument.
    QTest::newRow("failure, empty message")
        << false << QString() << QStringLiteral("❌") << QStringLiteral("Kalibracja nieudana")
        << QStringLiteral("Nie udało się zebrać próbek sygnału") << QStringLiteral("✗") << DANGER
        << QColor(0x3a, 0x10, 0x10) << 0.0;
    QTest::newRow("failure, own message")
        << false << QStringLiteral("Brak urządzenia") << QStringLiteral("❌") << QStringLiteral("Kalibracja nieudana")
        << QStringLiteral("Brak urządzenia") << QStringLiteral("✗") << DANGER << QColor(0x3a, 0x10, 0x10) << 0.0;
}

void TestCalibrationWindow::faces()
{
    QFETCH(bool, success);
    QFETCH(QString, message);
    QFETCH(QString, icon);
    QFETCH(QString, title);
    QFETCH(QString, instruction);
    QFETCH(QString, mark);
    QFETCH(QColor, colour);
    QFETCH(QColor, card);
    QFETCH(double, bar);

    ManualClock clock;
    QWidget main;
    main.show();
    auto* window = new CalibrationWindow(main, QStringLiteral("Watch"), clock);
    if (success)
        window->show_success(-75);
    else
        window->show_failure(message);

    QCOMPARE(window->lbl_icon()->text(), icon);
    QCOMPARE(window->lbl_title()->text(), title);
    QCOMPARE(text_colour(window->lbl_title()), colour);
    QCOMPARE(window->lbl_instruction()->text(), instruction);
    QCOMPARE(text_colour(window->lbl_instruction()), TEXT_PRIMARY);
    QCOMPARE(window->lbl_countdown()->text(), mark);
    QCOMPARE(text_colour(window->lbl_countdown()), colour);
    // QCOMPARE on doubles allows a tiny relative error, but against 0.0 only an exact zero passes.
    QCOMPARE(window->progress_fraction(), bar);
    QCOMPARE(window->windowTitle(), QStringLiteral("Kalibracja dystansu"));
    // The grab is still held while a face shows.
    QCOMPARE(QApplication::activeModalWidget(), window);

    const QImage frame = render(*window->main_frame());
    // Fill and border both depend on the result: the fill is read near the bottom left, the border
    // in the middle of the top row, away from the corners.
    const QColor fill = frame.pixelColor(12, frame.height() - 12);
    QVERIFY2(near_colour(fill, card), qPrintable(fill.name()));
    const QColor border = frame.pixelColor(frame.width() / 2, 0);
    QVERIFY2(near_colour(border, colour, 24), qPrintable(border.name()));
}

void TestCalibrationWindow::close_button_runs_close_action()
{
    ManualClock clock;
    QWidget main;
    main.show();
    QPointer<CalibrationWindow> kept = new CalibrationWindow(main, QStringLiteral("Watch"), clock);
    int calls = 0;
    // With a close action set, closing runs the action and leaves the window up; the window
    // without one, further down, closes and is deleted.
    kept->set_close_action([&calls] { ++calls; });
    kept->close();
    // Runs any deferred delete now, so a window that had scheduled its own deletion would be gone
    // before the check.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(kept);
    QVERIFY(kept->isVisible());
    QCOMPARE(calls, 1);

    QPointer<CalibrationWindow> plain = new CalibrationWindow(main, QStringLiteral("Watch"), clock);
    plain->close();
    QTRY_VERIFY(!plain);
    // The closed window's countdown went with it; the other one's runs on.
    QCOMPARE(clock.pending_sleeps(), 1);
    // One advance carries the kept window through all five steps, so the refused close did not
    // stop its countdown.
    clock.advance(5.0);
    QCOMPARE(kept->lbl_countdown()->text(), QStringLiteral("0"));
}

void TestCalibrationWindow::countdown_steps_once_a_second()
{
    ManualClock clock;
    QWidget main;
    main.show();
    QPointer<CalibrationWindow> window = new CalibrationWindow(main, QStringLiteral("Watch"), clock);
    CountdownTexts countdown(*window);
    // Four of the five steps, with the bar at 0.8, 0.6, 0.4 and 0.2. The fifth, to "0", also
    // changes the texts and is checked in the test of the wait below.
    for (int step = 4; step >= 1; --step) {
        // Not a moment before the second is up.
        clock.advance(1.0 - moment);
        QCOMPARE(window->lbl_countdown()->text(), QString::number(step + 1));
        // 1023/1024 + 1/1024 is exactly 1, so the step falls due here and no drift builds up over
        // the loop.
        clock.advance(moment);
        QCOMPARE(window->lbl_countdown()->text(), QString::number(step));
        QCOMPARE(window->progress_fraction(), step / 5.0);
    }
    QCOMPARE(countdown.seen, QStringList({"5", "4", "3", "2", "1"}));
}

void TestCalibrationWindow::result_during_countdown_wins_and_closes_after_2200_ms()
{
    ManualClock clock;
    QWidget main;
    main.show();
    QPointer<CalibrationWindow> window = new CalibrationWindow(main, QStringLiteral("Watch"), clock);
    CountdownTexts countdown(*window);
    clock.advance(2.0);
    QCOMPARE(window->lbl_countdown()->text(), QStringLiteral("3"));
    QCOMPARE(window->progress_fraction(), 0.6);

    window->show_success(-75);
    // The step due a second after "3" finds the result, leaves the face
    // alone and takes no further step.
    clock.advance(1.0);
    QVERIFY(window);
    // The tick mark gets recorded because the success face moves the bar from 0.6 back to 1.0.
    QCOMPARE(countdown.seen, QStringList({"5", "4", "3", "✓"}));
    QCOMPARE(window->lbl_title()->text(), QStringLiteral("Kalibracja zakończona!"));
    QCOMPARE(window->progress_fraction(), 1.0);
    // The one sleep left is the delay before closing; the countdown has none any more.
    QCOMPARE(clock.pending_sleeps(), 1);

    // One of the 2.2 seconds since the result has already passed, so 1.2 remain.
    closes_in(clock, window, 1.2);
    if (QTest::currentTestFailed())
        return;
    // Closing must also end the modal state, or the main window would stay blocked.
    QVERIFY(!QApplication::activeModalWidget());
}

void TestCalibrationWindow::waits_after_countdown_then_fails_and_closes_after_3000_ms()
{
    ManualClock clock;
    QWidget main;
    main.show();
    QPointer<CalibrationWindow> window = new CalibrationWindow(main, QStringLiteral("Watch"), clock);
    CountdownTexts countdown(*window);
    clock.advance(4.0);
    QCOMPARE(window->lbl_countdown()->text(), QStringLiteral("1"));
    QCOMPARE(window->progress_fraction(), 0.2);
    // The fifth step empties the bar and switches the texts from counting to waiting.
    clock.advance(1.0);
    QCOMPARE(countdown.seen, QStringList({"5", "4", "3", "2", "1", "0"}));
    QCOMPARE(window->progress_fraction(), 0.0);
    QCOMPARE(window->lbl_title()->text(), QStringLiteral("Analizuję sygnał…"));
    QCOMPARE(window->lbl_instruction()->text(), QStringLiteral("Proszę czekać"));
    QCOMPARE(text_colour(window->lbl_title()), TEXT_PRIMARY);
    QCOMPARE(text_colour(window->lbl_instruction()), TEXT_SECONDARY);

    // No time-out of its own: it keeps waiting, however long.
    QCOMPARE(clock.pending_sleeps(), 0);
    // With no sleep pending, ten minutes on the clock have nothing to set off.
    clock.advance(600.0);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(window);
    QVERIFY(window->isVisible());
    QCOMPARE(window->lbl_countdown()->text(), QStringLiteral("0"));

    // The delay before closing counts from this call, not from the end of the countdown 600 s
    // earlier.
    window->show_failure();
    QCOMPARE(window->lbl_instruction()->text(), QStringLiteral("Nie udało się zebrać próbek sygnału"));
    closes_in(clock, window, 3.0);
    if (QTest::currentTestFailed())
        return;
    QVERIFY(!QApplication::activeModalWidget());
}

QTEST_MAIN(TestCalibrationWindow)
#include "test_calibration_window.moc"
