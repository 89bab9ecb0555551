#pragma once

#include <QHash>
#include <QLabel>
#include <QPixmap>

namespace korvane {

// The live status line: a symbol (a coloured dot, a warning sign) and a text
// after it, one line, centred. It changes with every reading, and drawing a
// colour emoji means decoding its bitmap again each time: the symbol is
// drawn once per symbol and colour and kept, and only the text is drawn at
// each change. text() is the whole line, symbol included.
class StatusLabel final : public QLabel {
public:
    using QLabel::QLabel;

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    const QPixmap& symbol_image(const QString& symbol, const QColor& colour);

    // Symbol and colour → the symbol drawn in the label's font.
    QHash<QString, QPixmap> symbols_;
};

} // namespace korvane
