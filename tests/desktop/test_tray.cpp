/*
 * Drives a Tray through its menu, its icon's activation signal, show_protection, setup_tray and
 * create_tray_image. Most tests build a TrayRig, whose hooks append a word to one list of calls; a
 * test triggers an item or emits a signal and then compares that list with the expected one.
 * show_protection decides which items are visible and enabled, so it has to run before an item
 * that depends on protection is chosen. The image tests need no rig, only a directory with or
 * without a logo.png.
 */
#include "desktop/tray.h"
#include "support/captured_stdout.h"

#include <QAction>
#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QIcon>
#include <QPixmap>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace korvane;
using korvane::test::CapturedStdout;

namespace {

// A tray with hooks that write down what they were asked, in order.
struct TrayRig {
    // Declaration order matters: the tray takes the directory's path while it is constructed and
    // its hooks write to `calls`, so both must exist before it and outlive it.
    QTemporaryDir resources;
    QStringList calls;
    // The first group of hooks covers the window (show, stop, quit), the second covers pausing and
    // resuming. They capture `this`, so they hold only while the rig stays where it was built.
    Tray tray{resources.path(),
              {[this] { calls << QStringLiteral("show"); }, [this] { calls << QStringLiteral("stop"); },
               [this] { calls << QStringLiteral("quit"); }},
              {[this](std::optional<double> seconds) {
                   // An empty optional means a pause without an end and is recorded as the bare
                   // word. A number is formatted without trailing zeros, so 900.0 becomes "pause
                   // 900".
                   calls << (seconds ? QStringLiteral("pause %1").arg(*seconds) : QStringLiteral("pause"));
               },
               [this] { calls << QStringLiteral("resume"); }}};

    // The texts of the items the menu shows now, separators as "-".
    QStringList shown()
    {
        QStringList texts;
        for (QAction* action : tray.menu().actions()) {
            // The menu keeps its hidden items in the action list, so visibility has to be checked
            // to get what a user would see.
            if (action->isVisible())
                texts << (action->isSeparator() ? QStringLiteral("-") : action->text());
        }
        return texts;
    }
    QAction* item(const QString& text)
    {
        // Looks through hidden items too and returns the first match, or null when no item has the
        // text; callers check before using it.
        for (QAction* action : tray.menu().actions()) {
            if (action->text() == text)
                return action;
        }
        return nullptr;
    }
};

QColor pixel(const QImage& image, int x, int y)
{
    return image.pixelColor(x, y);
}

} // namespace

class TestTray : public QObject {
    Q_OBJECT

private slots:
    void menu_holds_three_items_in_order();
    void pause_items_follow_protection_data();
    void pause_items_follow_protection();
    void show_item_and_activation_bring_the_window_back_data();
    void show_item_and_activation_bring_the_window_back();
    void stop_item_stops_the_window_at_once();
    void quit_item_stops_everything_then_closes();
    void image_falls_back_to_a_drawn_disc_data();
    void image_falls_back_to_a_drawn_disc();
    void no_tray_on_this_desktop_is_reported();
};

void TestTray::menu_holds_three_items_in_order()
{
    TrayRig rig;
    // This list includes the hidden items. Other tests pick items by the indexes 0, 1 and 2, so a
    // change of order here breaks them as well.
    const QList<QAction*> actions = rig.tray.menu().actions();
    // While protection is off the menu shows these three alone; the pause
    // items come after them, so they keep their places.
    QCOMPARE(rig.shown(), (QStringList{QStringLiteral("Pokaż panel"), QStringLiteral("Zatrzymaj ochronę"), QStringLiteral("Wyjdź")}));
    QCOMPARE(actions.at(0)->text(), QStringLiteral("Pokaż panel"));
    QCOMPARE(actions.at(1)->text(), QStringLiteral("Zatrzymaj ochronę"));
    QCOMPARE(actions.at(2)->text(), QStringLiteral("Wyjdź"));
    QCOMPARE(rig.tray.menu().defaultAction(), actions.first());
    QCOMPARE(rig.tray.icon().toolTip(), QStringLiteral("Ostrend"));
    QCOMPARE(rig.tray.icon().contextMenu(), &rig.tray.menu());
}

void TestTray::pause_items_follow_protection_data()
{
    QTest::addColumn<bool>("running");
    QTest::addColumn<QString>("pause_text"); // empty: not paused
    QTest::addColumn<bool>("allowed");       // a pause may be asked for (no calibration runs)
    QTest::addColumn<QStringList>("shown");
    QTest::addColumn<QString>("tool_tip");
    QTest::addColumn<QString>("choose"); // an item chosen then, or none
    QTest::addColumn<QStringList>("calls");

    // The expected menus are put together from these parts: the base alone when protection is off,
    // with `pauses` when it runs, and with `resume` when it is paused.
    const QStringList base{QStringLiteral("Pokaż panel"), QStringLiteral("Zatrzymaj ochronę"), QStringLiteral("Wyjdź")};
    const QStringList pauses{QStringLiteral("-"), QStringLiteral("Wstrzymaj na 15 minut"),
                             QStringLiteral("Wstrzymaj na 1 godzinę"), QStringLiteral("Wstrzymaj do odwołania")};
    const QStringList resume{QStringLiteral("-"), QStringLiteral("Wznów ochronę")};
    const QString until = QStringLiteral("Ochrona wstrzymana do 14:35");

    // A pause is allowed in this row, yet none is shown: permission alone does not bring the items
    // up while protection is off.
    QTest::newRow("off: no pause offered") << false << QString() << true << base << QStringLiteral("Ostrend") << QString()
                                           << QStringList{};
    // The hook receives seconds: 15 minutes is 15 * 60 = 900, and the hour in the next row is
    // 3600.
    QTest::newRow("running, 15 minutes") << true << QString() << true << base + pauses << QStringLiteral("Ostrend")
                                         << QStringLiteral("Wstrzymaj na 15 minut")
                                         << QStringList{QStringLiteral("pause 900")};
    QTest::newRow("running, an hour") << true << QString() << true << base + pauses << QStringLiteral("Ostrend")
                                      << QStringLiteral("Wstrzymaj na 1 godzinę")
                                      << QStringList{QStringLiteral("pause 3600")};
    QTest::newRow("running, until resumed") << true << QString() << true << base + pauses << QStringLiteral("Ostrend")
                                            << QStringLiteral("Wstrzymaj do odwołania")
                                            << QStringList{QStringLiteral("pause")};
    // The tooltip is the plain name, a dash and then the pause text exactly as it was passed in.
    QTest::newRow("paused: resume offered, tooltip says until when")
        << true << until << true << base + resume << QStringLiteral("Ostrend — Ochrona wstrzymana do 14:35")
        << QStringLiteral("Wznów ochronę") << QStringList{QStringLiteral("resume")};
    QTest::newRow("paused, the stop still stops") << true << until << true << base + resume
                                                  << QStringLiteral("Ostrend — Ochrona wstrzymana do 14:35")
                                                  << QStringLiteral("Zatrzymaj ochronę")
                                                  << QStringList{QStringLiteral("stop")};
    // The items stay visible but disabled. QAction::trigger does nothing on a disabled action,
    // which is why the list of calls stays empty although the test triggers the item.
    QTest::newRow("calibrating: offered but greyed, a choice asks nothing")
        << true << QString() << false << base + pauses << QStringLiteral("Ostrend")
        << QStringLiteral("Wstrzymaj na 15 minut") << QStringList{};
}

void TestTray::pause_items_follow_protection()
{
    QFETCH(bool, running);
    QFETCH(QString, pause_text);
    QFETCH(bool, allowed);
    QFETCH(QStringList, shown);
    QFETCH(QString, tool_tip);
    QFETCH(QString, choose);
    QFETCH(QStringList, calls);

    TrayRig rig;
    // Paused first, then what the row says: the menu follows every change.
    rig.tray.show_protection(true, QStringLiteral("Ochrona wstrzymana do wznowienia"));
    // An empty text in the row stands for no pause and must be turned into nullopt. Since the call
    // above left the tray paused, a row that is not paused also proves that the resume item and
    // the longer tooltip go away.
    rig.tray.show_protection(running, pause_text.isEmpty() ? std::nullopt : std::optional<QString>(pause_text),
                             allowed);
    QCOMPARE(rig.shown(), shown);
    QCOMPARE(rig.tray.icon().toolTip(), tool_tip);
    // Rows without a choice skip the trigger and still reach the last comparison, which then shows
    // that changing the protection state alone calls no hook.
    if (!choose.isEmpty()) {
        QAction* item = rig.item(choose);
        QVERIFY(item);
        // Only the items that start a pause depend on `allowed`. Stop and resume must be enabled
        // in any case, so for them the second half of the condition makes the expected value true.
        QCOMPARE(item->isEnabled(), allowed || !choose.startsWith(QStringLiteral("Wstrzymaj")));
        item->trigger();
    }
    QCOMPARE(rig.calls, calls);
}

void TestTray::show_item_and_activation_bring_the_window_back_data()
{
    QTest::addColumn<int>("how"); // -1: the menu item; otherwise an activation reason
    QTest::addColumn<QStringList>("calls");

    QTest::newRow("menu item") << -1 << QStringList{QStringLiteral("show")};
    QTest::newRow("click") << int(QSystemTrayIcon::Trigger) << QStringList{QStringLiteral("show")};
    QTest::newRow("double click") << int(QSystemTrayIcon::DoubleClick) << QStringList{QStringLiteral("show")};
    // The context click is left to the menu attached to the icon; calling the show hook as well
    // would raise the window each time the menu is opened.
    QTest::newRow("context menu only opens the menu") << int(QSystemTrayIcon::Context) << QStringList{};
}

void TestTray::show_item_and_activation_bring_the_window_back()
{
    QFETCH(int, how);
    QFETCH(QStringList, calls);

    TrayRig rig;
    // Activation reasons are not negative, so -1 is free to mean the menu item. The other rows
    // emit the icon's signal directly, which needs no real tray to click on.
    if (how < 0)
        rig.tray.menu().actions().at(0)->trigger();
    else
        emit rig.tray.icon().activated(QSystemTrayIcon::ActivationReason(how));
    QCOMPARE(rig.calls, calls);
}

void TestTray::stop_item_stops_the_window_at_once()
{
    TrayRig rig;
    // Chosen twice in a row, to show that the item neither toggles nor waits for a second choice:
    // two triggers give two calls.
    rig.tray.menu().actions().at(1)->trigger();
    rig.tray.menu().actions().at(1)->trigger();
    // Each choice is a stop, now.
    QCOMPARE(rig.calls, QStringList(2, QStringLiteral("stop")));
}

void TestTray::quit_item_stops_everything_then_closes()
{
    TrayRig rig;
    // The icon needs an image before it is shown, or Qt warns that none is set. The rig's
    // directory is empty, so this is the drawn one.
    rig.tray.icon().setIcon(QIcon(QPixmap::fromImage(Tray::create_tray_image(rig.resources.path()))));
    rig.tray.icon().show();
    QVERIFY(rig.tray.icon().isVisible());
    rig.tray.menu().actions().at(2)->trigger();
    // The quit item has to hide the icon as well as call its hook, and it calls that hook once.
    QVERIFY(!rig.tray.icon().isVisible());
    QCOMPARE(rig.calls, QStringList{QStringLiteral("quit")});
}

void TestTray::image_falls_back_to_a_drawn_disc_data()
{
    QTest::addColumn<QByteArray>("logo"); // null: no file
    QTest::addColumn<bool>("drawn");
    QTest::addColumn<int>("lines");

    // The size of 20 by 10 differs from the 64 by 64 of the drawn image, so the size alone tells
    // which of the two came back.
    QImage red(20, 10, QImage::Format_RGB32);
    red.fill(Qt::red);
    QByteArray png;
    {
        // The inner scope ends the buffer's life before `png` is copied into the table.
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        red.save(&buffer, "PNG");
    }
    QTest::newRow("logo.png as it is") << png << false << 0;
    QTest::newRow("no logo.png: drawn, silently") << QByteArray() << true << 0;
    QTest::newRow("logo.png that is no image: logged, drawn") << QByteArray("not a png") << true << 1;
}

void TestTray::image_falls_back_to_a_drawn_disc()
{
    QFETCH(QByteArray, logo);
    QFETCH(bool, drawn);
    QFETCH(int, lines);

    QTemporaryDir dir;
    // A null array means no file at all, which is a different case from a file with bad content.
    // The file object goes out of scope at the end of this block, so its data is flushed and
    // closed before the image is read.
    if (!logo.isNull()) {
        QFile file(dir.filePath(QStringLiteral("logo.png")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(logo);
    }
    // Capturing starts after the setup, so the lines counted belong to the one call below.
    CapturedStdout out;
    const QImage image = Tray::create_tray_image(dir.path());
    QCOMPARE(out.lines().size(), lines);
    // Only the fixed beginning of the message is compared; what follows it is left open.
    if (lines)
        QVERIFY2(out.lines().first().startsWith(QStringLiteral("Błąd przy wczytywaniu ikony tray: ")), qPrintable(out.lines().first()));

    if (!drawn) {
        QCOMPARE(image.size(), QSize(20, 10));
        QCOMPARE(pixel(image, 5, 5), QColor(Qt::red));
        return;
    }
    QCOMPARE(image.size(), QSize(64, 64));
    // Black all round, a blue disc inscribed in 16..48.
    for (const QPoint corner : {QPoint(0, 0), QPoint(63, 63), QPoint(17, 17), QPoint(46, 46), QPoint(10, 32)})
        QCOMPARE(pixel(image, corner.x(), corner.y()), QColor(0, 0, 0));
    // The centre is (32, 32) and the radius 16. (17, 32) lies 15 away and is blue, while (17, 17)
    // above is 15 away on both axes, about 21 in all, and stays black although it is inside the
    // square 16..48.
    for (const QPoint inside : {QPoint(32, 32), QPoint(17, 32), QPoint(46, 32), QPoint(32, 17), QPoint(32, 46)})
        QCOMPARE(pixel(image, inside.x(), inside.y()), QColor(0, 150, 255));
}

void TestTray::no_tray_on_this_desktop_is_reported()
{
    // The offscreen platform has no system tray.
    QVERIFY(!QSystemTrayIcon::isSystemTrayAvailable());
    TrayRig rig;
    CapturedStdout out;
    // Failure is reported in three ways that must agree: a false result, a single printed line and
    // an icon that stays hidden.
    QVERIFY(!rig.tray.setup_tray(false));
    QCOMPARE(out.lines().size(), 1);
    QVERIFY2(out.lines().first().startsWith(QStringLiteral("Tray creation failed: ")), qPrintable(out.lines().first()));
    QVERIFY(!rig.tray.icon().isVisible());
}

// Menus, actions and pixmaps need a full GUI application, so the variant without a GUI would not
// do here.
QTEST_MAIN(TestTray)
#include "test_tray.moc"
