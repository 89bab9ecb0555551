/*
 * Table-driven checks of pure helpers that turn numbers into text, bring a threshold into range
 * and escape text for the log. A slot ending in _data fills a table first, and its namesake then
 * runs once per row, fetching the columns by name, so names and types must agree between the two.
 * Rows share no state and can be added or reordered freely.
 */
#include "core/log.h"
#include "core/threshold.h"

#include <QTest>

#include <limits>

using namespace korvane;
using namespace Qt::StringLiterals;

class TestFormatting : public QObject {
    Q_OBJECT

private slots:
    void shortest_decimal_round_trips_data();
    void shortest_decimal_round_trips();
    void one_decimal_rounds_data();
    void one_decimal_rounds();
    void log_text_escapes_what_could_forge_a_line_data();
    void log_text_escapes_what_could_forge_a_line();
    void clamp_threshold_truncates_then_clamps_data();
    void clamp_threshold_truncates_then_clamps();
};

void TestFormatting::shortest_decimal_round_trips_data()
{
    QTest::addColumn<double>("value");
    QTest::addColumn<QString>("text");

    QTest::newRow("whole number keeps a decimal point") << 1.0 << "1.0";
    QTest::newRow("ten") << 10.0 << "10.0";
    QTest::newRow("half") << 2.5 << "2.5";
    QTest::newRow("watchdog limit") << 6.0 << "6.0";
    QTest::newRow("not exactly representable") << 0.1 << "0.1";
    // The sum lands one step above the double nearest to 0.3, so all 17 digits are needed. A
    // shorter text such as 0.3 would read back as a different number.
    QTest::newRow("sum that is not 0.3") << 0.1 + 0.2 << "0.30000000000000004";
    QTest::newRow("negative") << -71.67 << "-71.67";
    // -0.0 == 0.0 holds for doubles, so only the text comparison can notice a lost sign.
    QTest::newRow("negative zero") << -0.0 << "-0.0";
    QTest::newRow("smallest plain fraction") << 0.0001 << "0.0001";
    QTest::newRow("below that in exponent form") << 0.00001 << "1e-05";
    // These two rows fix the switch at the large end: 1e15 is still written out, 1e16 is not. At
    // the small end it lies between 0.0001 and 0.00001.
    QTest::newRow("largest plain whole number") << 1e15 << "1000000000000000.0";
    QTest::newRow("above that in exponent form") << 1e16 << "1e+16";
    QTest::newRow("exponent with fraction") << 1.5e-7 << "1.5e-07";
    QTest::newRow("largest double") << std::numeric_limits<double>::max() << "1.7976931348623157e+308";
}

void TestFormatting::shortest_decimal_round_trips()
{
    QFETCH(double, value);
    QFETCH(QString, text);
    QCOMPARE(shortest_decimal(value), text);
    QCOMPARE(text.toDouble(), value);
}

void TestFormatting::one_decimal_rounds_data()
{
    QTest::addColumn<double>("value");
    QTest::addColumn<QString>("text");

    QTest::newRow("rounds down") << -75.918 << "-75.9";
    QTest::newRow("rounds up") << 3.06 << "3.1";
    // The value is over 6.0 but its text is not, so the text cannot stand in for the number in a
    // comparison.
    QTest::newRow("just over the watchdog limit") << 6.04 << "6.0";
    QTest::newRow("whole") << -60.0 << "-60.0";
    // 0.3 * -80 is -24 and 0.7 * -68.1 is -47.67, together -71.67, which prints as -71.7.
    QTest::newRow("ema of the fourth reading") << 0.3 * -80 + 0.7 * -68.1 << "-71.7";
    // Exact ties go to the even digit, as C's "%.1f" prints them.
    QTest::newRow("tie -60.25") << -60.25 << "-60.2";
    QTest::newRow("tie -74.25") << -74.25 << "-74.2";
    QTest::newRow("tie 2.25") << 2.25 << "2.2";
    // The even digit is 8 here, so this tie moves away from zero, while 2.25 moves toward it.
    // Quarters are exact in binary, which makes these real ties.
    QTest::newRow("tie 2.75") << 2.75 << "2.8";
    // 0.05 is stored a little above the tie, so it rounds up.
    QTest::newRow("no exact tie 0.05") << 0.05 << "0.1";
}

void TestFormatting::one_decimal_rounds()
{
    QFETCH(double, value);
    QFETCH(QString, text);
    QCOMPARE(one_decimal(value), text);
}

void TestFormatting::clamp_threshold_truncates_then_clamps_data()
{
    QTest::addColumn<double>("value");
    QTest::addColumn<int>("threshold");

    QTest::newRow("in range") << -70.0 << -70;
    QTest::newRow("fraction dropped toward zero") << -55.7 << -55;
    // Flooring and rounding would both give -64; only cutting the fraction off gives -63.
    QTest::newRow("not floored") << -63.96 << -63;
    QTest::newRow("upper bound") << -40.0 << -40;
    // -39.5 is first cut to -39, which is still above the upper bound and becomes -40. At the
    // other end -90.9 is cut to -90 and already fits.
    QTest::newRow("fraction above the upper bound") << -39.5 << -40;
    QTest::newRow("above the range") << -35.0 << -40;
    QTest::newRow("below the range") << -95.0 << -90;
    QTest::newRow("fraction below the lower bound") << -90.9 << -90;
    QTest::newRow("positive") << 5.0 << -40;
    // Casting a double outside the range of int is undefined in C++, so for this row and those
    // below the bounds have to act before the cast.
    QTest::newRow("far above") << 1e308 << -40;
    QTest::newRow("far below") << -1e308 << -90;
    QTest::newRow("infinite") << std::numeric_limits<double>::infinity() << -40;
    QTest::newRow("minus infinite") << -std::numeric_limits<double>::infinity() << -90;
}

void TestFormatting::clamp_threshold_truncates_then_clamps()
{
    QFETCH(double, value);
    QFETCH(int, threshold);
    QCOMPARE(clamp_threshold(value), threshold);
}

void TestFormatting::log_text_escapes_what_could_forge_a_line_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("logged");

    QTest::newRow("plain name") << u"Phone 12"_s << u"Phone 12"_s;
    // The emoji is a surrogate pair in UTF-16. A complete pair passes unchanged, unlike the lone
    // halves further down.
    QTest::newRow("Polish letters and emoji stay") << u"Telefon Łukasza 📱"_s << u"Telefon Łukasza 📱"_s;
    QTest::newRow("empty") << QString() << QString();
    QTest::newRow("forged line") << u"A\n[System] Wykonano blokadę ekranu (Linux/xdg)."_s
                                 << u"A\\n[System] Wykonano blokadę ekranu (Linux/xdg)."_s;
    QTest::newRow("carriage return and tab") << u"a\rb\tc"_s << u"a\\rb\\tc"_s;
    QTest::newRow("terminal escape") << u"\x1b[2J\x1b]0;x\x07"_s << u"\\x1b[2J\\x1b]0;x\\x07"_s;
    QTest::newRow("NUL and the last C0 control") << QString(QChar(0)) + u"\x1f"_s << u"\\x00\\x1f"_s;
    QTest::newRow("DEL") << u"a\x7f"_s << u"a\\x7f"_s;
    QTest::newRow("C1 controls, NEL and CSI") << u"\u0085\u009b\u0080\u009f"_s << u"\\x85\\x9b\\x80\\x9f"_s;
    QTest::newRow("first letter after C1 stays") << u"\u00a0\u00e9"_s << u"\u00a0\u00e9"_s;
    QTest::newRow("line and paragraph separators") << u"a\u2028b\u2029"_s << u"a\\u2028b\\u2029"_s;
    QTest::newRow("bidi overrides, embeddings, isolates, marks")
        << u"\u202e\u202a\u2066\u2069\u200e\u200f\u061c"_s
        << u"\\u202e\\u202a\\u2066\\u2069\\u200e\\u200f\\u061c"_s;
    QTest::newRow("lone surrogates") << QString(QChar(0xd800)) + u"x"_s + QChar(0xdc00)
                                     << u"\\ud800x\\udc00"_s;
    // This is a real backslash followed by x1b, not an escape character. Doubling backslashes
    // would alter text that is already escaped and break the second check in the test.
    QTest::newRow("backslash stays") << u"C:\\x1b"_s << u"C:\\x1b"_s;
}

void TestFormatting::log_text_escapes_what_could_forge_a_line()
{
    QFETCH(QString, text);
    QFETCH(QString, logged);
    QCOMPARE(log_text(text), logged);
    // Escaping twice changes nothing, so a text escaped on its way up is safe
    // to escape again.
    QCOMPARE(log_text(logged), logged);
}

// No application object is created, so the helpers tested here must work without an event loop.
QTEST_APPLESS_MAIN(TestFormatting)
#include "test_formatting.moc"
