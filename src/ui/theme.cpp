/*
 * Gives the interface its look: fonts sized in pixels, a dark palette set on the whole
 * application, and helpers that recolour single widgets. The process-wide part replaces style and
 * palette together; set_text_colour and button_style then adjust one widget at a time, through its
 * own palette or through a style sheet that the caller applies.
 */
#include "ui/theme.h"

#include <QApplication>
#include <QPalette>
#include <QStyleFactory>
#include <QWidget>

#ifdef Q_OS_WIN
#include <windows.h>
#include <shobjidl.h>
#endif

namespace korvane {

QFont ui_font(int pixel_size, bool bold)
{
    QFont font;
    // Families are tried in order, so the generic name last is the fallback.
    font.setFamilies({QStringLiteral("Segoe UI"), QStringLiteral("sans-serif")});
    font.setStyleHint(QFont::SansSerif);
    font.setPixelSize(pixel_size);
    font.setBold(bold);
    return font;
}

QFont emoji_font(int pixel_size)
{
    QFont font;
    font.setFamilies({QStringLiteral("Segoe UI Emoji"), QStringLiteral("Noto Color Emoji"),
                      QStringLiteral("sans-serif")});
    font.setPixelSize(pixel_size);
    return font;
}

void apply_dark_theme()
{
    // Fusion draws the same on every platform and follows the palette fully.
    if (QStyle* style = QStyleFactory::create(QStringLiteral("Fusion")))
        QApplication::setStyle(style);

    // setColor without a group writes the active, inactive and disabled groups alike.
    QPalette palette;
    const QColor text(0xdc, 0xe4, 0xee);
    const QColor base(0x34, 0x36, 0x38);
    const QColor button(0x2b, 0x2b, 0x2b);
    palette.setColor(QPalette::Window, QColor(0x24, 0x24, 0x24));
    palette.setColor(QPalette::WindowText, text);
    palette.setColor(QPalette::Base, base);
    palette.setColor(QPalette::AlternateBase, button);
    palette.setColor(QPalette::Text, text);
    palette.setColor(QPalette::PlaceholderText, TEXT_SECONDARY);
    palette.setColor(QPalette::Button, button);
    palette.setColor(QPalette::ButtonText, text);
    palette.setColor(QPalette::ToolTipBase, base);
    palette.setColor(QPalette::ToolTipText, text);
    palette.setColor(QPalette::BrightText, Qt::white);
    // The blue of the theme: selections and focus.
    palette.setColor(QPalette::Highlight, QColor(0x1f, 0x6a, 0xa5));
    palette.setColor(QPalette::HighlightedText, Qt::white);
    palette.setColor(QPalette::Link, QColor(0x3a, 0x7e, 0xbf));
    // These calls must follow the ones above, which would otherwise overwrite the disabled group
    // with the normal text colour.
    const QColor disabled(0x7a, 0x7a, 0x7a);
    palette.setColor(QPalette::Disabled, QPalette::WindowText, disabled);
    palette.setColor(QPalette::Disabled, QPalette::Text, disabled);
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, disabled);
    QApplication::setPalette(palette);
}

void set_application_identity()
{
#ifdef Q_OS_WIN
    // The result does not matter: without it the shell groups by executable.
    SetCurrentProcessExplicitAppUserModelID(L"Korvane.proximity.app");
#endif
}

void set_text_colour(QWidget& widget, const QColor& colour)
{
    // Works on a copy of the widget's palette, so its other roles stay as they were. Three roles
    // are set because widgets differ in the one they draw text with: labels use WindowText,
    // buttons ButtonText, input fields Text.
    QPalette palette = widget.palette();
    palette.setColor(QPalette::WindowText, colour);
    palette.setColor(QPalette::ButtonText, colour);
    palette.setColor(QPalette::Text, colour);
    widget.setPalette(palette);
}

QString button_style(const QColor& background, const QColor& hover, const QColor& text, int radius)
{
    // One arg() call fills all five places at once. The disabled colour is the text colour with
    // alpha 150 of 255, written alpha first: #f1f5f9 becomes #96f1f5f9. The other colours are
    // written without alpha, so a translucent background would come out opaque.
    return QStringLiteral("QPushButton { background: %1; color: %3; border: none; border-radius: %4px; "
                          "padding: 4px 8px; }"
                          "QPushButton:hover { background: %2; }"
                          "QPushButton:disabled { color: %5; }")
        .arg(background.name(), hover.name(), text.name(), QString::number(radius),
             QColor(text.red(), text.green(), text.blue(), 150).name(QColor::HexArgb));
}

} // namespace korvane
