#pragma once

#include <QApplication>
#include <QColor>
#include <QImage>
#include <QMouseEvent>
#include <QWidget>

#include <cstdlib>

namespace korvane::test {

// Pointer motion as the window system delivers it, with the buttons held.
inline void move_pointer(QWidget& widget, QPointF position, Qt::MouseButtons held)
{
    QMouseEvent event(QEvent::MouseMove, position, widget.mapToGlobal(position), Qt::NoButton, held,
                      Qt::NoModifier);
    QApplication::sendEvent(&widget, &event);
}

// The widget as it is drawn now.
inline QImage render(QWidget& widget)
{
    return widget.grab().toImage();
}

// Whether two colours match, allowing for anti-aliasing.
inline bool near_colour(const QColor& actual, const QColor& expected, int tolerance = 8)
{
    return std::abs(actual.red() - expected.red()) <= tolerance
        && std::abs(actual.green() - expected.green()) <= tolerance
        && std::abs(actual.blue() - expected.blue()) <= tolerance;
}

} // namespace korvane::test
