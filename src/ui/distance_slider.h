#pragma once

#include "ui/canvas.h"

#include <QHash>
#include <QImage>
#include <QWidget>

#include <functional>

namespace korvane {

// The threshold control, drawn as a distance: the laptop at the near end
// (-40 dBm, left), the far end (-90 dBm) at the right, and a walker as the
// thumb that faces the way it last moved. It holds a whole dBm value and
// tells `command` of every change the user makes, never of changes made by
// code.
class DistanceSlider final : public QWidget {
public:
    enum class Direction { left, right };
    using Command = std::function<void(int value)>;

    static constexpr int RSSI_MIN = -90;
    static constexpr int RSSI_MAX = -40;
    static constexpr int ICON_SIZE = 32;

    // Icons are read from `resource_dir`.
    DistanceSlider(QWidget* parent, const QString& resource_dir, Command command = {},
                   double initial_value = -70);

    int get() const { return value_; }
    // Cut toward zero and clamped; `command` is not called.
    void set(double value);

    Direction direction() const { return direction_; }
    bool is_hovering() const { return hover_; }
    bool is_dragging() const { return dragging_; }
    bool images_ok() const { return images_ok_; }
    Canvas& canvas() { return *canvas_; }
    const Canvas& canvas() const { return *canvas_; }

    const int canvas_w = 350;
    const int canvas_h = 58;
    const int track_left = 50;
    const int track_right = 315;
    const int track_y = 26;

private:
    void load_images(const QString& resource_dir);
    void draw();
    double value_to_x(int value) const;
    int x_to_value(double x) const;
    bool near_thumb(QPointF position) const;
    void update_direction(int new_value);
    void change_value(double x);

    void on_press(QPointF position);
    void on_drag(QPointF position);
    void on_release(QPointF position);
    void on_motion(QPointF position);

    Command command_;
    int value_;
    int prev_value_;
    bool dragging_ = false;
    bool hover_ = false;
    Direction direction_ = Direction::right;
    QHash<QString, QImage> images_;
    bool images_ok_ = false;
    Canvas* canvas_ = nullptr;
};

} // namespace korvane
