#pragma once

#include <QColor>
#include <QFont>
#include <QImage>
#include <QLineF>
#include <QPointF>
#include <QRectF>
#include <QString>
#include <QWidget>

#include <functional>
#include <vector>

namespace korvane {

// One drawn element of a Canvas. Items are painted in list order, so a later
// item covers an earlier one.
struct CanvasItem {
    enum class Kind { line, round_line, disc, image, text };

    Kind kind = Kind::line;
    QString name;     // what the item shows, e.g. "track" or "thumb"
    QLineF line;      // line, round_line
    QRectF box;       // disc: its bounding box
    QPointF centre;   // image, text
    QColor colour;    // line, round_line, disc, text (invalid: the default)
    int width = 1;    // line, round_line
    QImage image;     // image
    QString text;     // text
    QFont font;       // text
};

// A plain drawing surface: it paints a list of items and hands its mouse
// events to the owner. Motion while the primary button is held goes to the
// drag handler alone; other motion goes to the motion handler.
class Canvas final : public QWidget {
public:
    using PointerHandler = std::function<void(QPointF position)>;

    explicit Canvas(QColor background, QWidget* parent = nullptr);

    void set_items(std::vector<CanvasItem> items);
    const std::vector<CanvasItem>& items() const { return items_; }

    PointerHandler on_press;
    PointerHandler on_drag;
    PointerHandler on_release;
    PointerHandler on_motion;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    QColor background_;
    std::vector<CanvasItem> items_;
};

} // namespace korvane
