/*
 * Paints a list of simple shapes and turns Qt mouse events into calls of the owner's handlers.
 * set_items() replaces the whole list and asks for a repaint; paintEvent() later fills the
 * background and draws the items in order with one shared painter. The canvas keeps no drag state
 * of its own and leaves the meaning of a position to the handlers, which may be unset.
 */
#include "ui/canvas.h"

#include <QMouseEvent>
#include <QPainter>

namespace korvane {

Canvas::Canvas(QColor background, QWidget* parent) : QWidget(parent), background_(background)
{
    // Without tracking, Qt reports moves only while a button is held, and on_motion would stay
    // silent.
    setMouseTracking(true);
    // Qt no longer clears the area before painting, so paintEvent() must cover the whole rectangle
    // itself.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void Canvas::set_items(std::vector<CanvasItem> items)
{
    items_ = std::move(items);
    update();
}

void Canvas::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), background_);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    for (const CanvasItem& item : items_) {
        switch (item.kind) {
        case CanvasItem::Kind::line:
        case CanvasItem::Kind::round_line: {
            const bool round = item.kind == CanvasItem::Kind::round_line;
            painter.setPen(QPen(item.colour, item.width, Qt::SolidLine,
                                round ? Qt::RoundCap : Qt::FlatCap));
            // Flat lines are drawn without smoothing, so a one-pixel line at a fractional x stays
            // sharp. The hint is switched on again afterwards for the items that follow.
            painter.setRenderHint(QPainter::Antialiasing, round);
            painter.drawLine(item.line);
            painter.setRenderHint(QPainter::Antialiasing);
            break;
        }
        case CanvasItem::Kind::disc:
            painter.setPen(Qt::NoPen);
            painter.setBrush(item.colour);
            painter.drawEllipse(item.box);
            painter.setBrush(Qt::NoBrush);
            break;
        case CanvasItem::Kind::image: {
            const QSizeF size = item.image.size();
            // drawImage() takes the top left corner: a 32 by 32 image centred on (22, 26) starts
            // at (6, 10).
            painter.drawImage(QPointF(item.centre.x() - size.width() / 2, item.centre.y() - size.height() / 2),
                              item.image);
            break;
        }
        case CanvasItem::Kind::text: {
            painter.setFont(item.font);
            painter.setPen(item.colour.isValid() ? item.colour : palette().color(QPalette::WindowText));
            // A box wide enough for any label, centred on the item's point.
            const QRectF box(item.centre.x() - 100, item.centre.y() - 30, 200, 60);
            painter.drawText(box, Qt::AlignCenter, item.text);
            break;
        }
        }
    }
}

void Canvas::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton && on_press)
        on_press(event->position());
}

void Canvas::mouseMoveEvent(QMouseEvent* event)
{
    // A move event has no button of its own, so the held buttons are tested here, while press and
    // release test the one that changed.
    if (event->buttons() & Qt::LeftButton) {
        if (on_drag)
            on_drag(event->position());
    } else if (on_motion) {
        on_motion(event->position());
    }
}

void Canvas::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton && on_release)
        on_release(event->position());
}

} // namespace korvane
