#include "ui/status_label.h"

#include <QEvent>
#include <QPainter>

namespace korvane {

namespace {

// "🟢  EMA: …" → "🟢" and "  EMA: …"; a line without a blank has no symbol.
std::pair<QString, QString> split_symbol(const QString& line)
{
    const qsizetype blank = line.indexOf(QLatin1Char(' '));
    if (blank <= 0)
        return {QString(), line};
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
    const QString key = colour.name(QColor::HexArgb) + symbol;
    auto it = symbols_.find(key);
    if (it != symbols_.end())
        return *it;
    const QFontMetrics metrics = fontMetrics();
    const qreal ratio = devicePixelRatioF();
    const QSize size(metrics.horizontalAdvance(symbol), metrics.height());
    QPixmap image(size * ratio);
    image.setDevicePixelRatio(ratio);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setFont(font());
    painter.setPen(colour);
    painter.drawText(QRect(QPoint(0, 0), size), Qt::AlignLeft | Qt::AlignVCenter, symbol);
    painter.end();
    return *symbols_.insert(key, image);
}

void StatusLabel::paintEvent(QPaintEvent*)
{
    const auto [symbol, rest] = split_symbol(text());
    const QColor colour = palette().color(foregroundRole());
    const QFontMetrics metrics = fontMetrics();
    const QRect area = contentsRect();

    const QPixmap* image = symbol.isEmpty() ? nullptr : &symbol_image(symbol, colour);
    const int image_width = image ? qRound(image->width() / image->devicePixelRatio()) : 0;
    const int width = image_width + metrics.horizontalAdvance(rest);
    const int left = area.left() + (area.width() - width) / 2;

    QPainter painter(this);
    painter.setFont(font());
    painter.setPen(colour);
    if (image)
        painter.drawPixmap(QPoint(left, area.top() + (area.height() - metrics.height()) / 2), *image);
    painter.drawText(QRect(left + image_width, area.top(), width - image_width, area.height()),
                     Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, rest);
}

} // namespace korvane
