#pragma once

#include <QColor>

namespace korvane {

// What the main window's layout and its reactions share.
inline constexpr int delay_min = 1;
inline constexpr int delay_max = 10;
// The theme's own button text, for buttons the layout gives no text colour.
inline const QColor button_text{0xdc, 0xe4, 0xee};

} // namespace korvane
