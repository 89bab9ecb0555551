#pragma once

#include <QObject>

#include <functional>

class QWidget;

namespace korvane {

// Calls `changed` after the window is shown, hidden, minimised or brought
// back, once the change has taken effect. The watch is a child of the window.
void watch_window_state(QWidget& window, std::function<void()> changed);

} // namespace korvane
