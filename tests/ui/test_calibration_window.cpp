#include "support/patience.h"
#include "ui/calibration_window.h"
#include "ui/theme.h"
#include "ui_helpers.h"

#include <QFrame>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QTest>
#include <QTimer>

#include <functional>
#include <optional>

using namespace korvane;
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
    QStringList seen;

    explicit CountdownTexts(CalibrationWindow& window) : seen{window.lbl_countdown()->text()}
    {
        QObject::connect(window.progress(), &QProgressBar::valueChanged, &window,
                         [this, &window] { seen << window.lbl_countdown()->text(); });
    }
};

// Shows a result with `show` and checks that the window closes `close_ms`
// later, within the 5 % that Qt allows a coarse timer. The timers of one
// thread fire in the order they are due, so this holds however late a busy
// machine runs the event loop.
void closes_after(const QPointer<CalibrationWindow>& window, int close_ms, const std::function<void()>& show)
{
    QObject probe;
    std::optional<bool> open_before;
    std::optional<bool> open_after;
    QTimer::singleShot(close_ms * 95 / 100 - 10, Qt::PreciseTimer, &probe,
                       [&] { open_before = window && window->isVisible(); });
    show();
    QTimer::singleShot(close_ms * 105 / 100 + 10, Qt::PreciseTimer, &probe,
                       [&] { open_after = window && window->isVisible(); });
    QTRY_VERIFY_WITH_TIMEOUT(!window && open_after.has_value(), patience_ms);
    QVERIFY2(open_before.value_or(false), "closed too early");
    QVERIFY2(!*open_after, "closed too late");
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
    void result_during_countdown_wins_and_closes_after_2200_ms();
    void waits_after_countdown_then_fails_and_closes_after_3000_ms();
};

void TestCalibrationWindow::centred_over_master_data()
{
    QTest::addColumn<QRect>("master");
    QTest::addColumn<QPoint>("position");

    QTest::newRow("430 x 620 at 100,50") << QRect(100, 50, 430, 620) << QPoint(125, 200);
    QTest::newRow("431 wide, same x") << QRect(100, 50, 431, 620) << QPoint(125, 200);
    QTest::newRow("432 wide") << QRect(100, 50, 432, 621) << QPoint(126, 200);
    QTest::newRow("small master, not clamped") << QRect(10, 20, 100, 100) << QPoint(-130, -90);
}

void TestCalibrationWindow::centred_over_master()
{
    QFETCH(QRect, master);
    QFETCH(QPoint, position);

    QWidget main;
    main.setGeometry(master);
    main.show();
    auto* window = new CalibrationWindow(main, QStringLiteral("Watch"));
    QCOMPARE(window->geometry(), QRect(position, QSize(380, 320)));
}

void TestCalibrationWindow::modal_dialog_of_master()
{
    QWidget main;
    main.show();
    auto* window = new CalibrationWindow(main, QStringLiteral("Watch"));
    QCOMPARE(window->windowTitle(), QStringLiteral("Kalibracja dystansu"));
    QVERIFY(window->isVisible());
    QVERIFY(window->isWindow());
    QCOMPARE(window->parentWidget(), &main);
    QCOMPARE(QApplication::activeModalWidget(), window);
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

    const QImage card = render(*window->main_frame());
    QVERIFY(near_colour(card.pixelColor(12, card.height() - 12), CARD_BG));
    QVERIFY(near_colour(render(*window).pixelColor(4, 4), BG_DARK));
}

void TestCalibrationWindow::instruction_names_device_data()
{
    QTest::addColumn<QString>("name");

    QTest::newRow("plain") << QStringLiteral("Mi Band");
    QTest::newRow("with quotes") << QStringLiteral("My \"Phone\"");
    QTest::newRow("leading space kept") << QStringLiteral(" Watch ");
}

void TestCalibrationWindow::instruction_names_device()
{
    QFETCH(QString, name);

    QWidget main;
    main.show();
    auto* window = new CalibrationWindow(main, name);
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

    QTest::newRow("success -75") << true << QString() << QStringLiteral("✅") << QStringLiteral("Kalibracja zakończona!")
                                 << QStringLiteral("Nowy próg czułości: -75 dBm") << QStringLiteral("✓") << SUCCESS
                                 << QColor(0x0a, 0x36, 0x22) << 1.0;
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

    QWidget main;
    main.show();
    auto* window = new CalibrationWindow(main, QStringLiteral("Watch"));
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
    QCOMPARE(window->progress_fraction(), bar);
    QCOMPARE(window->windowTitle(), QStringLiteral("Kalibracja dystansu"));
    // The grab is still held while a face shows.
    QCOMPARE(QApplication::activeModalWidget(), window);

    const QImage frame = render(*window->main_frame());
    const QColor fill = frame.pixelColor(12, frame.height() - 12);
    QVERIFY2(near_colour(fill, card), qPrintable(fill.name()));
    const QColor border = frame.pixelColor(frame.width() / 2, 0);
    QVERIFY2(near_colour(border, colour, 24), qPrintable(border.name()));
}

void TestCalibrationWindow::close_button_runs_close_action()
{
    QWidget main;
    main.show();
    QPointer<CalibrationWindow> kept = new CalibrationWindow(main, QStringLiteral("Watch"));
    int calls = 0;
    kept->set_close_action([&calls] { ++calls; });
    kept->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(kept);
    QVERIFY(kept->isVisible());
    QCOMPARE(calls, 1);

    QPointer<CalibrationWindow> plain = new CalibrationWindow(main, QStringLiteral("Watch"));
    plain->close();
    QTRY_VERIFY(!plain);
}

void TestCalibrationWindow::result_during_countdown_wins_and_closes_after_2200_ms()
{
    QWidget main;
    main.show();
    QPointer<CalibrationWindow> window = new CalibrationWindow(main, QStringLiteral("Watch"));
    CountdownTexts countdown(*window);
    QTRY_COMPARE_WITH_TIMEOUT(window->lbl_countdown()->text(), QStringLiteral("3"), patience_ms);
    QCOMPARE(window->progress_fraction(), 0.6);

    // The step due a second after "3" is taken before this probe.
    QObject probe;
    QString title_after_step;
    double bar_after_step = -1;
    QTimer::singleShot(1000, Qt::PreciseTimer, &probe, [&] {
        if (!window)
            return;
        title_after_step = window->lbl_title()->text();
        bar_after_step = window->progress_fraction();
    });
    closes_after(window, 2200, [&] { window->show_success(-75); });
    // That step found the result and left the face alone.
    QCOMPARE(countdown.seen, QStringList({"5", "4", "3", "✓"}));
    QCOMPARE(title_after_step, QStringLiteral("Kalibracja zakończona!"));
    QCOMPARE(bar_after_step, 1.0);
    QVERIFY(!QApplication::activeModalWidget());
}

void TestCalibrationWindow::waits_after_countdown_then_fails_and_closes_after_3000_ms()
{
    QWidget main;
    main.show();
    QPointer<CalibrationWindow> window = new CalibrationWindow(main, QStringLiteral("Watch"));
    CountdownTexts countdown(*window);
    QTRY_COMPARE_WITH_TIMEOUT(window->lbl_countdown()->text(), QStringLiteral("1"), patience_ms);
    QCOMPARE(window->progress_fraction(), 0.2);
    QTRY_COMPARE_WITH_TIMEOUT(window->lbl_countdown()->text(), QStringLiteral("0"), patience_ms);
    QCOMPARE(countdown.seen, QStringList({"5", "4", "3", "2", "1", "0"}));
    QCOMPARE(window->progress_fraction(), 0.0);
    QCOMPARE(window->lbl_title()->text(), QStringLiteral("Analizuję sygnał…"));
    QCOMPARE(window->lbl_instruction()->text(), QStringLiteral("Proszę czekać"));
    QCOMPARE(text_colour(window->lbl_title()), TEXT_PRIMARY);
    QCOMPARE(text_colour(window->lbl_instruction()), TEXT_SECONDARY);

    // No time-out of its own: it keeps waiting.
    QTest::qWait(1200);
    QVERIFY(window);
    QCOMPARE(window->lbl_countdown()->text(), QStringLiteral("0"));

    closes_after(window, 3000, [&] {
        window->show_failure();
        QCOMPARE(window->lbl_instruction()->text(), QStringLiteral("Nie udało się zebrać próbek sygnału"));
    });
    QVERIFY(!QApplication::activeModalWidget());
}

QTEST_MAIN(TestCalibrationWindow)
#include "test_calibration_window.moc"
