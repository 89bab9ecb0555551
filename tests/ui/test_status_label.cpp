#include "ui/status_label.h"
#include "ui/theme.h"
#include "ui_helpers.h"

#include <QApplication>
#include <QTest>

using namespace korvane;
using korvane::test::render;

namespace {

// The two labels side by side in the same state.
struct Pair {
    QLabel plain;
    StatusLabel status;

    explicit Pair(const QColor& colour)
    {
        for (QLabel* label : {static_cast<QLabel*>(&plain), static_cast<QLabel*>(&status)}) {
            label->setFont(ui_font(14, true));
            label->setAlignment(Qt::AlignCenter);
            label->setFixedSize(394, 24);
            set_text_colour(*label, colour);
        }
    }
    void set(const QString& line)
    {
        plain.setText(line);
        status.setText(line);
    }
};

// How many pixels differ by more than anti-aliasing would explain. The
// symbol drawn apart puts the text at a whole pixel where the shaped line
// may put it between two, so the images are compared at a quarter of
// their width, where that no longer shows, and moved by up to one pixel.
int differing_pixels(const QImage& full_a, const QImage& full_b)
{
    if (full_a.size() != full_b.size())
        return full_a.width() * full_a.height();
    const QSize small(full_a.width() / 4, full_a.height() / 2);
    const QImage a = full_a.scaled(small, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    const QImage b = full_b.scaled(small, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    int best = a.width() * a.height();
    for (int dx = -1; dx <= 1; ++dx) {
        int count = 0;
        for (int y = 0; y < a.height(); ++y)
            for (int x = 1; x + 1 < a.width(); ++x)
                count += korvane::test::near_colour(a.pixelColor(x, y), b.pixelColor(x + dx, y), 40) ? 0 : 1;
        best = std::min(best, count);
    }
    return best;
}

// The columns that hold anything but the background.
std::pair<int, int> ink_columns(const QImage& image)
{
    const QColor background = image.pixelColor(0, 0);
    int first = image.width();
    int last = -1;
    for (int x = 0; x < image.width(); ++x)
        for (int y = 0; y < image.height(); ++y)
            if (!korvane::test::near_colour(image.pixelColor(x, y), background, 40)) {
                first = std::min(first, x);
                last = std::max(last, x);
            }
    return {first, last};
}

} // namespace

class TestStatusLabel : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { apply_dark_theme(); }
    void looks_like_a_plain_label_data();
    void looks_like_a_plain_label();
    void symbol_follows_the_colour();
};

void TestStatusLabel::looks_like_a_plain_label_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QColor>("colour");

    QTest::newRow("reading") << QStringLiteral("🟢  EMA: -67.3 dBm  │  Live: -66 dBm") << SUCCESS;
    QTest::newRow("longest reading") << QStringLiteral("🟢  EMA: -100.0 dBm  │  Live: -100 dBm") << SUCCESS;
    QTest::newRow("locked") << QStringLiteral("🔴  ZABLOKOWANE!  (Czekam na sygnał)") << DANGER;
    QTest::newRow("warning sign") << QStringLiteral("⚠  Blokada nie powiodła się!") << DANGER;
    QTest::newRow("plain dot") << QStringLiteral("●  Oczekuje na start") << TEXT_SECONDARY;
    QTest::newRow("no symbol") << QStringLiteral("Zatrzymano") << TEXT_SECONDARY;
}

// The same line, centred the same way, whether the symbol is drawn with the
// text or kept apart; the whole line stays the label's text.
void TestStatusLabel::looks_like_a_plain_label()
{
    QFETCH(QString, line);
    QFETCH(QColor, colour);

    Pair pair(colour);
    pair.set(line);
    QCOMPARE(pair.status.text(), line);
    const QImage plain = render(pair.plain);
    const QImage status = render(pair.status);
    const auto plain_ink = ink_columns(plain);
    const auto status_ink = ink_columns(status);
    QVERIFY(plain_ink.second > plain_ink.first);
    QVERIFY2(std::abs(plain_ink.first - status_ink.first) <= 2 && std::abs(plain_ink.second - status_ink.second) <= 2,
             qPrintable(QStringLiteral("ink %1–%2, plain label %3–%4")
                            .arg(status_ink.first)
                            .arg(status_ink.second)
                            .arg(plain_ink.first)
                            .arg(plain_ink.second)));
    // Kerning next to the symbol may move the text by a pixel, no more.
    QVERIFY2(differing_pixels(plain, status) < plain.width() * plain.height() / 8 / 30,
             qPrintable(QString::number(differing_pixels(plain, status))));

    // The next line is drawn in place of the first, symbol and all.
    pair.set(QStringLiteral("🟢  EMA: -5.0 dBm  │  Live: -5 dBm"));
    QVERIFY(differing_pixels(render(pair.plain), render(pair.status)) < plain.width() * plain.height() / 8 / 30);
}

void TestStatusLabel::symbol_follows_the_colour()
{
    Pair pair(SUCCESS);
    pair.set(QStringLiteral("●  Oczekuje na start"));
    const QImage green = render(pair.status);
    set_text_colour(pair.status, DANGER);
    set_text_colour(pair.plain, DANGER);
    const QImage red = render(pair.status);
    QVERIFY(green != red);
    QVERIFY(differing_pixels(render(pair.plain), red) < red.width() * red.height() / 8 / 30);
}

QTEST_MAIN(TestStatusLabel)
#include "test_status_label.moc"
