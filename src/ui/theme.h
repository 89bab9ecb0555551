#pragma once

#include <QColor>
#include <QFont>
#include <QString>

class QWidget;

namespace korvane {

// The palette that every window of the interface shares.
inline const QColor BG_DARK{0x0f, 0x17, 0x2a};
inline const QColor CARD_BG{0x1e, 0x29, 0x3b};
inline const QColor CARD_BORDER{0x33, 0x41, 0x55};
inline const QColor ACCENT{0x3b, 0x82, 0xf6};
inline const QColor ACCENT_HOVER{0x25, 0x63, 0xeb};
inline const QColor SUCCESS{0x22, 0xc5, 0x5e};
inline const QColor SUCCESS_HOVER{0x16, 0xa3, 0x4a};
inline const QColor DANGER{0xef, 0x44, 0x44};
inline const QColor DANGER_HOVER{0xdc, 0x26, 0x26};
inline const QColor WARNING{0xf5, 0x9e, 0x0b};
inline const QColor WARNING_HOVER{0xd9, 0x77, 0x06};
inline const QColor TEXT_PRIMARY{0xf1, 0xf5, 0xf9};
inline const QColor TEXT_SECONDARY{0x94, 0xa3, 0xb8};
inline const QColor TRACK_BG{0x33, 0x41, 0x55};
inline const QColor TRACK_FILL{0x3b, 0x82, 0xf6};
inline const QColor THUMB_GLOW{0x25, 0x3a, 0x52};

// The text font: "Segoe UI" where installed, else the desktop's sans-serif.
// Sizes are pixel sizes, so the fixed window and canvas sizes fit.
QFont ui_font(int pixel_size, bool bold = false);
// Glyphs drawn on their own: "Segoe UI Emoji", else a colour emoji font.
QFont emoji_font(int pixel_size);

// The toolkit's dark appearance with its blue accents, process-wide.
void apply_dark_theme();

// Registers the program's identity with the Windows shell; nothing elsewhere.
// Must run before the first window exists.
void set_application_identity();

// The style sheet of a flat button in `background`, `hover` under the
// pointer, with `text` (dimmed when disabled) and corners of `radius` pixels.
QString button_style(const QColor& background, const QColor& hover, const QColor& text, int radius);

// Sets the colour in which a label or similar widget draws its text.
void set_text_colour(QWidget& widget, const QColor& colour);

} // namespace korvane
