/*
 * Checks the distance slider through what it draws and what it reports: the canvas's named items,
 * rendered pixels and the values passed to its command. Fixture puts a slider in a shown window
 * and records those calls; the tests then press, drag, hover or call set() and look again. A value
 * v from -40 to -90 sits at x = 50 + (-40 - v) * 5.3, so -70 is at 209, and the expected positions
 * follow from that. Pointer input goes the other way, rounds to the nearest value and calls the
 * command; set() cuts fractions off and stays quiet.
 */
#include "support/captured_stdout.h"
#include "ui/distance_slider.h"
#include "ui/theme.h"
#include "ui_helpers.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace korvane;
using korvane::test::CapturedStdout;
using korvane::test::move_pointer;
using korvane::test::near_colour;
using korvane::test::render;
using Direction = DistanceSlider::Direction;

namespace {

const QString assets = QStringLiteral(KORVANE_ASSETS_DIR);

// A slider in a shown window, with every call of its command recorded.
struct Fixture {
    // The window is declared before the slider, so it exists when the slider takes it as parent;
    // the slider is destroyed first and leaves the window's children, so it is not deleted twice.
    // commands is built after the slider, so the command must not run while the slider is being
    // constructed.
    explicit Fixture(double initial_value, const QString& resource_dir = assets)
        : slider(&window, resource_dir, [this](int value) { commands.push_back(value); }, initial_value)
    {
        window.show();
    }

    Canvas& canvas() { return slider.canvas(); }
    void press(QPoint at) { QTest::mousePress(&canvas(), Qt::LeftButton, {}, at); }
    void release(QPoint at) { QTest::mouseRelease(&canvas(), Qt::LeftButton, {}, at); }
    // Drag and hover differ only in the button held during the motion, and the slider treats the
    // two differently.
    void drag(QPoint to) { move_pointer(canvas(), to, Qt::LeftButton); }
    void hover(QPoint to) { move_pointer(canvas(), to, Qt::NoButton); }

    // Finds the first item of that name, or null if there is none, which is how the tests see an
    // absent fill, label or glow. The pointer leads into the canvas's own list, so fetch it again
    // after anything that redraws.
    const CanvasItem* item(const QString& name) const
    {
        for (const CanvasItem& candidate : slider.canvas().items()) {
            if (candidate.name == name)
                return &candidate;
        }
        return nullptr;
    }
    double thumb_x() const { return item(QStringLiteral("thumb"))->centre.x(); }

    QWidget window;
    DistanceSlider slider;
    std::vector<int> commands;
};

} // namespace

class TestDistanceSlider : public QObject {
    Q_OBJECT

private slots:
    void value_sets_thumb_position_data();
    void value_sets_thumb_position();
    void fill_runs_from_near_end_to_thumb_data();
    void fill_runs_from_near_end_to_thumb();
    void end_labels_give_way_to_thumb_data();
    void end_labels_give_way_to_thumb();
    void draws_layers_in_order();
    void press_away_from_thumb_jumps_there_data();
    void press_away_from_thumb_jumps_there();
    void hit_area_edges_data();
    void hit_area_edges();
    void set_cuts_clamps_and_stays_quiet_data();
    void set_cuts_clamps_and_stays_quiet();
    void walker_faces_last_movement_data();
    void walker_faces_last_movement();
    void press_on_thumb_and_release_changes_nothing();
    void press_away_then_motion_moves_once();
    void drag_reports_every_motion();
    void hover_shows_glow_and_hand();
    void drag_does_not_update_hover();
    void missing_icon_falls_back_to_glyphs_data();
    void missing_icon_falls_back_to_glyphs();
};

void TestDistanceSlider::value_sets_thumb_position_data()
{
    QTest::addColumn<double>("initial");
    QTest::addColumn<int>("value");
    QTest::addColumn<double>("x");

    // The track runs from x 50 to 315, 265 px for 50 values, hence 5.3 px each: -55 lies at 50 +
    // 15 * 5.3 = 129.5. Values out of range take the nearer end before they are placed.
    QTest::newRow("-40 at the near end") << -40.0 << -40 << 50.0;
    QTest::newRow("-70") << -70.0 << -70 << 209.0;
    QTest::newRow("-90 at the far end") << -90.0 << -90 << 315.0;
    QTest::newRow("-100 clamps to -90") << -100.0 << -90 << 315.0;
    QTest::newRow("-10 clamps to -40") << -10.0 << -40 << 50.0;
    QTest::newRow("-55") << -55.0 << -55 << 129.5;
}

void TestDistanceSlider::value_sets_thumb_position()
{
    QFETCH(double, initial);
    QFETCH(int, value);
    QFETCH(double, x);

    Fixture f(initial);
    QCOMPARE(f.slider.get(), value);
    QCOMPARE(f.thumb_x(), x);
    const CanvasItem* label = f.item(QStringLiteral("value"));
    QVERIFY(label);
    QCOMPARE(label->text, QStringLiteral("%1 dBm").arg(value));
    QCOMPARE(label->centre, QPointF(x, 48));
    // Placing the initial value is no movement by the user, so construction reports nothing.
    QVERIFY(f.commands.empty());
}

void TestDistanceSlider::fill_runs_from_near_end_to_thumb_data()
{
    QTest::addColumn<int>("value");
    QTest::addColumn<bool>("filled");
    QTest::addColumn<double>("fill_end");
    QTest::addColumn<QColor>("at_x120");
    QTest::addColumn<QColor>("at_x290");

    // At -40 the fill would have no length, so there is no item at all. At -41 it ends at 50 + 5.3
    // = 55.3, short of both probed pixels.
    QTest::newRow("-40: no fill") << -40 << false << 0.0 << TRACK_BG << TRACK_BG;
    QTest::newRow("-41: fill") << -41 << true << 55.3 << TRACK_BG << TRACK_BG;
    QTest::newRow("-70") << -70 << true << 209.0 << TRACK_FILL << TRACK_BG;
    QTest::newRow("-90") << -90 << true << 315.0 << TRACK_FILL << TRACK_FILL;
}

void TestDistanceSlider::fill_runs_from_near_end_to_thumb()
{
    QFETCH(int, value);
    QFETCH(bool, filled);
    QFETCH(double, fill_end);
    QFETCH(QColor, at_x120);
    QFETCH(QColor, at_x290);

    Fixture f(value);
    const CanvasItem* fill = f.item(QStringLiteral("fill"));
    QCOMPARE(fill != nullptr, filled);
    if (fill) {
        QCOMPARE(fill->line.p1(), QPointF(50, 26));
        QVERIFY(qAbs(fill->line.x2() - fill_end) < 1e-9);
        QCOMPARE(fill->width, 6);
    }
    const QImage image = render(f.canvas());
    // Both probes lie on the track's middle row, clear of the ticks at 103, 156, 209 and 262 and
    // of the 32-pixel walker at each tested value. With the thumb at 209 the fill covers x 120 but
    // not x 290.
    QVERIFY2(near_colour(image.pixelColor(120, 26), at_x120), qPrintable(image.pixelColor(120, 26).name()));
    QVERIFY2(near_colour(image.pixelColor(290, 26), at_x290), qPrintable(image.pixelColor(290, 26).name()));
    // Above and below the 6-pixel track lies the canvas background.
    QVERIFY(near_colour(image.pixelColor(120, 20), CARD_BG));
}

void TestDistanceSlider::end_labels_give_way_to_thumb_data()
{
    QTest::addColumn<int>("value");
    QTest::addColumn<bool>("near_shown");
    QTest::addColumn<bool>("far_shown");

    QTest::newRow("-40") << -40 << false << true;
    // An end label is left out while the thumb is too close: -48 puts it at 92.4, 42.4 px from the
    // near end, and hides "blisko"; -49 puts it at 97.7, 47.7 px away, and brings it back. The far
    // end mirrors this with -82 and -81.
    QTest::newRow("-48") << -48 << false << true;
    QTest::newRow("-49") << -49 << true << true;
    QTest::newRow("-70") << -70 << true << true;
    QTest::newRow("-81") << -81 << true << true;
    QTest::newRow("-82") << -82 << true << false;
    QTest::newRow("-90") << -90 << true << false;
}

void TestDistanceSlider::end_labels_give_way_to_thumb()
{
    QFETCH(int, value);
    QFETCH(bool, near_shown);
    QFETCH(bool, far_shown);

    Fixture f(value);
    const CanvasItem* near_label = f.item(QStringLiteral("near"));
    const CanvasItem* far_label = f.item(QStringLiteral("far"));
    QCOMPARE(near_label != nullptr, near_shown);
    QCOMPARE(far_label != nullptr, far_shown);
    if (near_label) {
        QCOMPARE(near_label->text, QStringLiteral("blisko"));
        QCOMPARE(near_label->centre, QPointF(50, 48));
    }
    if (far_label) {
        QCOMPARE(far_label->text, QStringLiteral("daleko"));
        QCOMPARE(far_label->centre, QPointF(315, 48));
    }
}

void TestDistanceSlider::draws_layers_in_order()
{
    Fixture f(-70);
    // The glow needs a hover or a drag, so without this motion the list would lack it. At -70 the
    // fill and both end labels are present too, so one list covers them all.
    f.hover(QPoint(209, 26));
    QStringList names;
    std::vector<double> tick_xs;
    for (const CanvasItem& item : f.canvas().items()) {
        names << item.name;
        if (item.name == QStringLiteral("tick")) {
            tick_xs.push_back(item.line.x1());
            QCOMPARE(item.line.y1(), 19.0);
            QCOMPARE(item.line.y2(), 33.0);
        }
    }
    QCOMPARE(names, QStringList({"track", "fill", "laptop", "tick", "tick", "tick", "tick", "glow", "thumb",
                                 "value", "near", "far"}));
    // The ticks stand at -80, -70, -60 and -50, starting with the farthest: 50 + 40 * 5.3 = 262
    // down to 50 + 10 * 5.3 = 103.
    QCOMPARE(tick_xs, std::vector<double>({262, 209, 156, 103}));
    // The glow reaches 17 px each way from the thumb's centre at (209, 26), less than the hit
    // area's 21.
    QCOMPARE(f.item(QStringLiteral("glow"))->box, QRectF(QPointF(192, 9), QPointF(226, 43)));
    QCOMPARE(f.item(QStringLiteral("laptop"))->centre, QPointF(22, 26));
}

void TestDistanceSlider::press_away_from_thumb_jumps_there_data()
{
    QTest::addColumn<int>("initial");
    QTest::addColumn<int>("x");
    QTest::addColumn<int>("value");

    // The thumb stands far from the pressed place, so every press is away from it.
    for (int x : {0, 20, 52})
        QTest::addRow("x %d", x) << -90 << x << -40;
    // A press rounds to the nearest value: (52 - 50) / 5.3 = 0.38 still gives -40, while (53 - 50)
    // / 5.3 = 0.57 gives -41. In the same way 207 to 211 all give -70.
    QTest::newRow("x 53") << -90 << 53 << -41;
    for (int x : {207, 211})
        QTest::addRow("x %d", x) << -40 << x << -70;
    QTest::newRow("x 206") << -40 << 206 << -69;
    QTest::newRow("x 212") << -40 << 212 << -71;
    QTest::newRow("x 312") << -40 << 312 << -89;
    for (int x : {313, 330, 349})
        QTest::addRow("x %d", x) << -40 << x << -90;
}

void TestDistanceSlider::press_away_from_thumb_jumps_there()
{
    QFETCH(int, initial);
    QFETCH(int, x);
    QFETCH(int, value);

    Fixture f(initial);
    f.press(QPoint(x, 26));
    QCOMPARE(f.slider.get(), value);
    // The press reports at once, before the release, and starts no drag, so the release adds
    // nothing.
    QCOMPARE(f.commands, std::vector<int>{value});
    QVERIFY(!f.slider.is_dragging());
    f.release(QPoint(x, 26));
    QCOMPARE(f.commands.size(), size_t(1));
}

void TestDistanceSlider::hit_area_edges_data()
{
    QTest::addColumn<QPoint>("at");
    QTest::addColumn<bool>("on_thumb");

    // The thumb at (209, 26) is caught up to 21 px away along each axis, edges included: 188 to
    // 230 across and 5 to 47 down.
    QTest::newRow("left edge 188") << QPoint(188, 26) << true;
    QTest::newRow("left outside 187") << QPoint(187, 26) << false;
    QTest::newRow("right edge 230") << QPoint(230, 26) << true;
    QTest::newRow("right outside 231") << QPoint(231, 26) << false;
    QTest::newRow("top edge 5") << QPoint(209, 5) << true;
    QTest::newRow("top outside 4") << QPoint(209, 4) << false;
    QTest::newRow("bottom edge 47") << QPoint(209, 47) << true;
    QTest::newRow("bottom outside 48") << QPoint(209, 48) << false;
    // This corner is almost 30 px from the centre and still hits, so the area is a square, not a
    // circle.
    QTest::newRow("corner 188,5") << QPoint(188, 5) << true;
}

void TestDistanceSlider::hit_area_edges()
{
    QFETCH(QPoint, at);
    QFETCH(bool, on_thumb);

    Fixture f(-70);
    f.press(at);
    QCOMPARE(f.slider.is_dragging(), on_thumb);
    // A press on the thumb only starts a drag; elsewhere it sets the value.
    QCOMPARE(f.commands.size(), size_t(on_thumb ? 0 : 1));

    // The hover gets a slider of its own, since a press beside the thumb has moved the first one's
    // thumb away from 209.
    Fixture hover(-70);
    hover.hover(at);
    QCOMPARE(hover.slider.is_hovering(), on_thumb);
}

void TestDistanceSlider::set_cuts_clamps_and_stays_quiet_data()
{
    QTest::addColumn<double>("value");
    QTest::addColumn<int>("held");

    // set() cuts towards zero where a press rounds: -70.9 becomes -70, although -71 is nearer.
    QTest::newRow("-70.9 cuts to -70") << -70.9 << -70;
    QTest::newRow("-40.5 cuts to -40") << -40.5 << -40;
    QTest::newRow("-20 clamps to -40") << -20.0 << -40;
    QTest::newRow("-95 clamps to -90") << -95.0 << -90;
    QTest::newRow("-63") << -63.0 << -63;
}

void TestDistanceSlider::set_cuts_clamps_and_stays_quiet()
{
    QFETCH(double, value);
    QFETCH(int, held);

    Fixture f(-70);
    f.slider.set(value);
    QCOMPARE(f.slider.get(), held);
    QCOMPARE(f.item(QStringLiteral("value"))->text, QStringLiteral("%1 dBm").arg(held));
    // The value and its label change without a call of the command, so code that sets the slider
    // gets no echo.
    QVERIFY(f.commands.empty());
}

void TestDistanceSlider::walker_faces_last_movement_data()
{
    QTest::addColumn<QList<int>>("sets");
    QTest::addColumn<int>("press_x"); // 0: no press
    QTest::addColumn<Direction>("direction");

    QTest::newRow("starts heading right") << QList<int>{} << 0 << Direction::right;
    // Each value is compared with the one before it: from -70, -60 moves the thumb nearer and
    // turns the walker left, then -80 turns it right again.
    QTest::newRow("-80 turns right") << QList<int>{-60, -80} << 0 << Direction::right;
    QTest::newRow("-60 turns left") << QList<int>{-60} << 0 << Direction::left;
    QTest::newRow("same value keeps left") << QList<int>{-60, -60} << 0 << Direction::left;
    QTest::newRow("-70 again keeps right") << QList<int>{-70} << 0 << Direction::right;
    // x 100 gives -49, nearer than the initial -70; in the next row x 300 gives -87, farther than
    // the -60 set before the press.
    QTest::newRow("press nearer turns left") << QList<int>{} << 100 << Direction::left;
    QTest::newRow("press farther turns right") << QList<int>{-60} << 300 << Direction::right;
}

void TestDistanceSlider::walker_faces_last_movement()
{
    QFETCH(QList<int>, sets);
    QFETCH(int, press_x);
    QFETCH(Direction, direction);

    Fixture f(-70);
    for (int value : sets)
        f.slider.set(value);
    if (press_x)
        f.press(QPoint(press_x, 26));
    QCOMPARE(f.slider.direction(), direction);
    const CanvasItem* thumb = f.item(QStringLiteral("thumb"));
    QCOMPARE(thumb->kind, CanvasItem::Kind::image);
    QCOMPARE(thumb->text, direction == Direction::left ? QStringLiteral("lewo") : QStringLiteral("prawo"));
    QCOMPARE(thumb->image.size(), QSize(32, 32));
    // The two pictures are mirror images, so they really differ on screen.
    QCOMPARE(thumb->image.mirrored(true, false).convertToFormat(QImage::Format_ARGB32) == thumb->image.convertToFormat(QImage::Format_ARGB32), false);
}

void TestDistanceSlider::press_on_thumb_and_release_changes_nothing()
{
    Fixture f(-70);
    // A press on the thumb only arms the drag; with no motion before the release there is no value
    // to report.
    f.press(QPoint(209, 26));
    QVERIFY(f.slider.is_dragging());
    f.release(QPoint(209, 26));
    QVERIFY(!f.slider.is_dragging());
    QCOMPARE(f.slider.get(), -70);
    QCOMPARE(f.slider.direction(), Direction::right);
    QVERIFY(f.commands.empty());
}

void TestDistanceSlider::press_away_then_motion_moves_once()
{
    Fixture f(-70);
    f.press(QPoint(100, 26));
    // x 100 gives -49 and brings the thumb to 97.7, right under the pointer. Even so the motion
    // that follows drags nothing, as a drag starts only with a press on the thumb.
    const int after_press = f.slider.get();
    f.drag(QPoint(150, 26));
    f.drag(QPoint(300, 26));
    f.release(QPoint(300, 26));
    QCOMPARE(f.slider.get(), after_press);
    QCOMPARE(f.commands, std::vector<int>{after_press});
}

void TestDistanceSlider::drag_reports_every_motion()
{
    Fixture f(-70);
    f.press(QPoint(209, 26));
    // 207..211 all give -70; y plays no part in a drag.
    f.drag(QPoint(207, 26));
    f.drag(QPoint(211, 55));
    f.drag(QPoint(209, 0));
    // Each motion is reported even if the value stays the same, so the command must cope with
    // repeats.
    QCOMPARE(f.commands, std::vector<int>({-70, -70, -70}));
    // Past either end the drag goes on and holds the end's value: 400 gives -90 and -30 gives -40.
    f.drag(QPoint(400, 26));
    f.drag(QPoint(-30, 26));
    QCOMPARE(f.commands, std::vector<int>({-70, -70, -70, -90, -40}));
    QCOMPARE(f.slider.direction(), Direction::left);
    f.release(QPoint(-30, 26));
    // The release has ended the drag, so motion with the button held moves nothing until the thumb
    // is pressed again.
    f.drag(QPoint(300, 26));
    QCOMPARE(f.commands.size(), size_t(5));
    QCOMPARE(f.slider.get(), -40);
}

void TestDistanceSlider::hover_shows_glow_and_hand()
{
    Fixture f(-70);
    // Left of the walker's legs the glow shows over the filled track.
    const QPoint beside_walker(197, 26);
    // The probed pixel is 12 px left of the thumb's centre, inside the glow's 17, so the same spot
    // shows the fill now and the glow later.
    QVERIFY(near_colour(render(f.canvas()).pixelColor(beside_walker), TRACK_FILL));
    QVERIFY(!f.item(QStringLiteral("glow")));

    f.hover(QPoint(215, 30));
    QVERIFY(f.slider.is_hovering());
    QVERIFY(f.item(QStringLiteral("glow")));
    QCOMPARE(f.canvas().cursor().shape(), Qt::PointingHandCursor);
    const QColor glow = render(f.canvas()).pixelColor(beside_walker);
    QVERIFY2(near_colour(glow, THUMB_GLOW), qPrintable(glow.name()));

    // 31 px right of the centre, outside the 21 px of the hit area, so glow and hand cursor must
    // both go.
    f.hover(QPoint(240, 30));
    QVERIFY(!f.slider.is_hovering());
    QVERIFY(!f.item(QStringLiteral("glow")));
    QCOMPARE(f.canvas().cursor().shape(), Qt::ArrowCursor);
    QVERIFY(near_colour(render(f.canvas()).pixelColor(beside_walker), TRACK_FILL));
}

void TestDistanceSlider::drag_does_not_update_hover()
{
    Fixture f(-70);
    f.hover(QPoint(209, 26));
    f.press(QPoint(209, 26));
    f.drag(QPoint(330, 26));
    // The thumb ran away from the pointer, yet motion with the button held
    // never re-evaluates the hover; the glow shows for the drag anyway.
    QVERIFY(f.slider.is_hovering());
    QVERIFY(f.item(QStringLiteral("glow")));
    f.release(QPoint(330, 26));
    QVERIFY(f.slider.is_hovering());
    QVERIFY(f.item(QStringLiteral("glow")));
    // Motion without a button is judged against the thumb's new place at 315: this point is on it,
    // while (100, 26) is not.
    f.hover(QPoint(315, 26));
    QVERIFY(f.slider.is_hovering());
    f.hover(QPoint(100, 26));
    QVERIFY(!f.slider.is_hovering());
    QVERIFY(!f.item(QStringLiteral("glow")));
}

void TestDistanceSlider::missing_icon_falls_back_to_glyphs_data()
{
    QTest::addColumn<QStringList>("present");

    QTest::newRow("no icons") << QStringList{};
    // One missing file is enough to drop all the pictures, so even the laptop icon that is present
    // here gives way to its glyph.
    QTest::newRow("laptop only") << QStringList{"laptop.png"};
    QTest::newRow("walker right missing") << QStringList{"laptop.png", "bieg_lewo.png"};
    QTest::newRow("laptop missing") << QStringList{"bieg_lewo.png", "bieg_prawo.png"};
}

void TestDistanceSlider::missing_icon_falls_back_to_glyphs()
{
    QFETCH(QStringList, present);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    for (const QString& name : present)
        QVERIFY(QFile::copy(assets + QLatin1Char('/') + name, dir.filePath(name)));

    // The capture starts before the slider is built, so a message printed while it loads its icons
    // is caught. The moves that follow must not print it again.
    CapturedStdout out;
    Fixture f(-70, dir.path());
    f.slider.set(-60);
    f.slider.set(-80);
    f.press(QPoint(100, 26));

    const QStringList lines = out.lines();
    QCOMPARE(lines.size(), 1);
    QVERIFY2(lines.first().startsWith(QStringLiteral("[DistanceSlider] Nie udało się załadować ikon: ")),
             qPrintable(lines.first()));
    // The prefix is 47 characters long, so at least two more must follow it to name the cause.
    QVERIFY(lines.first().size() > 48);
    QVERIFY(!f.slider.images_ok());

    const CanvasItem* laptop = f.item(QStringLiteral("laptop"));
    QCOMPARE(laptop->kind, CanvasItem::Kind::text);
    QCOMPARE(laptop->text, QStringLiteral("💻"));
    const CanvasItem* thumb = f.item(QStringLiteral("thumb"));
    QCOMPARE(thumb->kind, CanvasItem::Kind::text);
    QCOMPARE(thumb->text, QStringLiteral("🚶"));
    // The direction is still tracked without icons: the press moves the value from -80 to -49,
    // though the one walker glyph looks the same either way.
    QCOMPARE(f.slider.direction(), Direction::left);
    for (const CanvasItem& item : f.canvas().items())
        QVERIFY(item.kind != CanvasItem::Kind::image);
}

QTEST_MAIN(TestDistanceSlider)
#include "test_distance_slider.moc"
