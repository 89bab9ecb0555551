/*
 * Maps a whole dBm threshold to a position on a drawn track and back, and redraws the canvas from
 * the current state on each change. Mouse positions come in through the canvas handlers; those
 * that move the thumb go through change_value(), which also informs the owner. set() takes the
 * same steps without informing it, so code can load a value without causing an echo. The widget
 * keeps no picture between changes: draw() rebuilds the full item list from value_, direction_,
 * hover_ and dragging_.
 */
#include "ui/distance_slider.h"

#include "core/log.h"
#include "core/threshold.h"
#include "ui/theme.h"

#include <QDir>
#include <QImageReader>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace korvane {

namespace {

// The thumb can be grabbed less than 22 pixels from its centre on both axes, which is slightly
// more than its 32-pixel icon covers.
constexpr double hit_half_size = 22;
// The value label moves with the thumb on the same row as the end labels, so an end label is left
// out while the thumb is this close to it.
constexpr double end_label_clearance = 45;
const QColor tick_colour{0x47, 0x55, 0x69};

QImage load_icon(const QDir& dir, const QString& name, int size)
{
    QImageReader reader(dir.filePath(name));
    const QImage image = reader.read();
    if (image.isNull())
        throw std::runtime_error(QStringLiteral("%1: %2").arg(reader.fileName(), reader.errorString()).toStdString());
    // The picture is forced into a square, whatever its proportions, so the icons all take up the
    // same room.
    return image.scaled(size, size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

} // namespace

// value_ is declared before prev_value_ and so is ready when it is copied; with both equal, the
// walker keeps its default direction until the first real change. The icons are loaded first
// because draw() chooses between them and the emoji.
DistanceSlider::DistanceSlider(QWidget* parent, const QString& resource_dir, Command command, double initial_value)
    : QWidget(parent),
      command_(std::move(command)),
      value_(clamp_threshold(initial_value)),
      prev_value_(value_)
{
    load_images(resource_dir);

    canvas_ = new Canvas(CARD_BG, this);
    canvas_->setFixedSize(canvas_w, canvas_h);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(5, 5, 5, 0);
    layout->addWidget(canvas_);
    // The extra 10 and 5 pixels are the layout margins: 5 on the left, 5 on the right and 5 on
    // top.
    setFixedSize(canvas_w + 10, canvas_h + 5);
    draw();

    canvas_->on_press = [this](QPointF p) { on_press(p); };
    canvas_->on_drag = [this](QPointF p) { on_drag(p); };
    canvas_->on_release = [this](QPointF p) { on_release(p); };
    canvas_->on_motion = [this](QPointF p) { on_motion(p); };
}

void DistanceSlider::load_images(const QString& resource_dir)
{
    // One failure scope: either all three icons are drawn or none.
    const QDir dir(resource_dir);
    try {
        images_.insert(QStringLiteral("laptop"), load_icon(dir, QStringLiteral("laptop.png"), ICON_SIZE));
        images_.insert(QStringLiteral("lewo"), load_icon(dir, QStringLiteral("bieg_lewo.png"), ICON_SIZE));
        images_.insert(QStringLiteral("prawo"), load_icon(dir, QStringLiteral("bieg_prawo.png"), ICON_SIZE));
        images_ok_ = true;
    } catch (const std::exception& error) {
        log_line(QStringLiteral("[DistanceSlider] Nie udało się załadować ikon: %1").arg(log_text(QString::fromStdString(error.what()))));
        // Icons read before the failure stay in images_, but draw() goes by this flag and uses
        // emoji for both the laptop and the walker.
        images_ok_ = false;
    }
}

void DistanceSlider::set(double value)
{
    const int clamped = clamp_threshold(value);
    update_direction(clamped);
    value_ = clamped;
    draw();
}

// The strongest value lies at the left end. For -70 the ratio is 30 / 50 = 0.6, so x = 50 + 0.6 *
// 265 = 209; one dBm is 5.3 pixels wide.
double DistanceSlider::value_to_x(int value) const
{
    const double ratio = double(RSSI_MAX - value) / (RSSI_MAX - RSSI_MIN);
    return track_left + ratio * (track_right - track_left);
}

int DistanceSlider::x_to_value(double x) const
{
    const double clamped = std::clamp(x, double(track_left), double(track_right));
    const double ratio = (clamped - track_left) / (track_right - track_left);
    // Ties, which whole pixels never produce, go to the even value.
    return int(std::nearbyint(RSSI_MAX - ratio * (RSSI_MAX - RSSI_MIN)));
}

bool DistanceSlider::near_thumb(QPointF position) const
{
    return std::abs(position.x() - value_to_x(value_)) < hit_half_size
        && std::abs(position.y() - track_y) < hit_half_size;
}

// A lower dBm value lies further right, so a drop turns the walker right. An equal value leaves it
// facing as before, which keeps small drags within one dBm from turning it.
void DistanceSlider::update_direction(int new_value)
{
    if (new_value < prev_value_)
        direction_ = Direction::right;
    else if (new_value > prev_value_)
        direction_ = Direction::left;
    prev_value_ = new_value;
}

void DistanceSlider::draw()
{
    if (!canvas_)
        return;
    const double px = value_to_x(value_);
    const double ty = track_y;
    std::vector<CanvasItem> items;

    auto round_line = [&](const QString& name, double x_end, const QColor& colour) {
        CanvasItem item;
        item.kind = CanvasItem::Kind::round_line;
        item.name = name;
        item.line = QLineF(track_left, ty, x_end, ty);
        item.colour = colour;
        item.width = 6;
        items.push_back(item);
    };
    auto image = [&](const QString& name, const QString& key, double x) {
        CanvasItem item;
        item.kind = CanvasItem::Kind::image;
        item.name = name;
        // The canvas draws no text for an image item; the key only records which picture the item
        // holds.
        item.text = key;
        item.image = images_.value(key);
        item.centre = QPointF(x, ty);
        items.push_back(item);
    };
    auto text = [&](const QString& name, const QString& content, QPointF centre, const QFont& font,
                    const QColor& colour) {
        CanvasItem item;
        item.kind = CanvasItem::Kind::text;
        item.name = name;
        item.text = content;
        item.centre = centre;
        item.font = font;
        item.colour = colour;
        items.push_back(item);
    };

    round_line(QStringLiteral("track"), track_right, TRACK_BG);
    // At -40 the thumb sits on the start of the track and the fill would have no length, so it is
    // left out. At -41 it already reaches x = 55.3.
    if (px > track_left + 1)
        round_line(QStringLiteral("fill"), px, TRACK_FILL);

    if (images_ok_)
        image(QStringLiteral("laptop"), QStringLiteral("laptop"), 22);
    else
        text(QStringLiteral("laptop"), QStringLiteral("💻"), QPointF(22, ty), emoji_font(16), TEXT_PRIMARY);

    // Both ends are skipped, which leaves marks at -80, -70, -60 and -50, at x = 262, 209, 156 and
    // 103.
    for (int tick = RSSI_MIN + 10; tick < RSSI_MAX; tick += 10) {
        const double x = value_to_x(tick);
        CanvasItem item;
        item.kind = CanvasItem::Kind::line;
        item.name = QStringLiteral("tick");
        item.line = QLineF(x, 19, x, 33);
        item.colour = tick_colour;
        item.width = 1;
        items.push_back(item);
    }

    if (hover_ || dragging_) {
        CanvasItem item;
        item.kind = CanvasItem::Kind::disc;
        item.name = QStringLiteral("glow");
        // A circle of radius 17 around the thumb: 9 and 43 lie 17 above and below the track at y =
        // 26.
        item.box = QRectF(QPointF(px - 17, 9), QPointF(px + 17, 43));
        item.colour = THUMB_GLOW;
        items.push_back(item);
    }

    if (images_ok_)
        image(QStringLiteral("thumb"), direction_ == Direction::left ? QStringLiteral("lewo") : QStringLiteral("prawo"), px);
    else
        text(QStringLiteral("thumb"), QStringLiteral("🚶"), QPointF(px, ty), emoji_font(16), TEXT_PRIMARY);

    text(QStringLiteral("value"), QStringLiteral("%1 dBm").arg(value_), QPointF(px, 48), ui_font(9, true), TEXT_PRIMARY);
    // At -48 the thumb is 42.4 pixels from the left end and the label is hidden; at -49 it is 47.7
    // away and the label returns.
    if (std::abs(px - track_left) > end_label_clearance)
        text(QStringLiteral("near"), QStringLiteral("blisko"), QPointF(track_left, 48), ui_font(7), TEXT_SECONDARY);
    if (std::abs(px - track_right) > end_label_clearance)
        text(QStringLiteral("far"), QStringLiteral("daleko"), QPointF(track_right, 48), ui_font(7), TEXT_SECONDARY);

    canvas_->set_items(std::move(items));
}

// The new state is stored and drawn before the owner is told, so a callback that calls get() reads
// the new value. It is also told when the position rounds to the value already held.
void DistanceSlider::change_value(double x)
{
    const int value = x_to_value(x);
    update_direction(value);
    value_ = value;
    draw();
    if (command_)
        command_(value_);
}

void DistanceSlider::on_press(QPointF position)
{
    // Grabbing the thumb starts a drag without moving it, so an off-centre grab does not shift the
    // value. A press elsewhere jumps to that place but starts no drag.
    if (near_thumb(position)) {
        dragging_ = true;
        return;
    }
    change_value(position.x());
}

void DistanceSlider::on_drag(QPointF position)
{
    if (dragging_)
        change_value(position.x());
}

void DistanceSlider::on_release(QPointF)
{
    dragging_ = false;
    // Motion is not reported during a drag, so hover_ still holds its earlier value; the redraw
    // drops the glow if that was false.
    draw();
}

void DistanceSlider::on_motion(QPointF position)
{
    const bool was_hovering = hover_;
    hover_ = near_thumb(position);
    // Motion events come in quick succession; only entering or leaving the thumb needs a redraw
    // and a new cursor.
    if (hover_ == was_hovering)
        return;
    draw();
    if (hover_)
        canvas_->setCursor(Qt::PointingHandCursor);
    else
        canvas_->unsetCursor();
}

} // namespace korvane
