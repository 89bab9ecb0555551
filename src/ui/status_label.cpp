/*
 * Paints a one-line label by hand: the text is split at its first blank into a symbol and a rest,
 * the symbol comes from a cache of pixmaps, and the rest is shaped and drawn anew at each paint.
 * Both parts are centred as one unit. The cache lives in the label and is emptied when its font or
 * style changes.
 */
#include "ui/status_label.h"

#include <QEvent>
#include <QPainter>
#include <QTextLayout>

namespace korvane {

namespace {

// "🟢  EMA: …" → "🟢" and "  EMA: …"; a line without a blank has no symbol.
std::pair<QString, QString> split_symbol(const QString& line)
{
    const qsizetype blank = line.indexOf(QLatin1Char(' '));
    // Without a blank (-1) or with one in front (0) the whole line is text.
    if (blank <= 0)
        return {QString(), line};
    // The blanks stay with the text, so they make the gap after the symbol.
    return {line.left(blank), line.mid(blank)};
}

} // namespace

void StatusLabel::changeEvent(QEvent* event)
{
    // What a kept symbol was drawn with has changed.
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange)
        symbols_.clear();
    QLabel::changeEvent(event);
}

const QPixmap& StatusLabel::symbol_image(const QString& symbol, const QColor& colour)
{
    // The colour name has a fixed length ("#AARRGGBB"), so different pairs cannot run together
    // into one key.
    const QString key = colour.name(QColor::HexArgb) + symbol;
    auto it = symbols_.find(key);
    if (it != symbols_.end())
        return *it;
    const QFontMetrics metrics = fontMetrics();
    const qreal ratio = devicePixelRatioF();
    const QSize size(metrics.horizontalAdvance(symbol), metrics.height());
    // Device pixels: 20×16 at a ratio of 1.5 gives 30×24, while the painter below still works in
    // 20×16.
    QPixmap image(size * ratio);
    image.setDevicePixelRatio(ratio);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setFont(font());
    painter.setPen(colour);
    painter.drawText(QRect(QPoint(0, 0), size), Qt::AlignLeft | Qt::AlignVCenter, symbol);
    painter.end();
    // The reference points into symbols_: use it before the next insert or clear.
    return *symbols_.insert(key, image);
}

void StatusLabel::paintEvent(QPaintEvent*)
{
    const auto [symbol, rest] = split_symbol(text());
    const QColor colour = palette().color(foregroundRole());
    const QRect area = contentsRect();

    // The text is shaped once, for both its width and its drawing.
    QTextLayout layout(rest, font(), this);
    layout.beginLayout();
    QTextLine line = layout.createLine();
    if (line.isValid())
        line.setLeadingIncluded(true);
    layout.endLayout();
    const qreal text_width = line.isValid() ? line.naturalTextWidth() : 0.0;

    const QPixmap* image = symbol.isEmpty() ? nullptr : &symbol_image(symbol, colour);
    // Back from device to logical pixels, the unit of the layout.
    const int image_width = image ? qRound(image->width() / image->devicePixelRatio()) : 0;
    // For a width of 200, a symbol of 20 and a text of 80, the line starts 50 from the left edge.
    const int left = area.left() + (area.width() - image_width - qRound(text_width)) / 2;
    const int height = fontMetrics().height();
    const int top = area.top() + (area.height() - height) / 2;

    QPainter painter(this);
    painter.setPen(colour);
    if (image)
        painter.drawPixmap(QPoint(left, top), *image);
    layout.draw(&painter, QPointF(left + image_width, top));
}

} // namespace korvane
