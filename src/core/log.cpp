/*
 * Writes log lines and prepares what goes into them. log_line() escapes nothing itself, so outside
 * text has to pass through log_text() first, or a newline in it would split the line. The two
 * number functions differ in purpose: one_decimal() rounds for reading, while shortest_decimal()
 * keeps the exact value by rearranging the digits of std::to_chars.
 */
#include "core/log.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace korvane {

void log_line(const QString& line)
{
    QByteArray bytes = line.toUtf8();
    bytes.append('\n');
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
    std::fflush(stdout);
}

namespace {

bool is_bidi_control(char32_t c)
{
    return c == 0x061c || c == 0x200e || c == 0x200f || (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}

} // namespace

QString log_text(const QString& text)
{
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i].unicode();
        // A valid pair is one character and is copied whole, skipping its low half. Without this,
        // both halves would reach the surrogate test below and be escaped.
        if (QChar::isHighSurrogate(unit) && i + 1 < text.size() && QChar::isLowSurrogate(text[i + 1].unicode())) {
            out.append(text[i]).append(text[i + 1]);
            ++i;
            continue;
        }
        switch (unit) {
        case u'\n': out.append(u"\\n"); continue;
        case u'\r': out.append(u"\\r"); continue;
        case u'\t': out.append(u"\\t"); continue;
        default: break;
        }
        if (unit < 0x20 || (unit >= 0x7f && unit <= 0x9f))
            out.append(QStringLiteral("\\x%1").arg(unsigned(unit), 2, 16, QLatin1Char('0')));
        else if (unit == 0x2028 || unit == 0x2029 || is_bidi_control(unit) || QChar::isSurrogate(unit))
            out.append(QStringLiteral("\\u%1").arg(unsigned(unit), 4, 16, QLatin1Char('0')));
        else
            out.append(QChar(unit));
    }
    return out;
}

QString one_decimal(double value)
{
    // As C prints it: the exact binary value, ties to even (-60.25 gives
    // "-60.2"), where QString::number rounds ties away from zero.
    char text[64];
    std::snprintf(text, sizeof text, "%.1f", value);
    return QString::fromLatin1(text);
}

QString shortest_decimal(double value)
{
    if (std::isnan(value))
        return QStringLiteral("NaN");
    if (std::isinf(value))
        return value > 0 ? QStringLiteral("Infinity") : QStringLiteral("-Infinity");

    // The shortest round-trip digits in scientific form, e.g. "-6.25e+00".
    char buf[64];
    // Without a precision argument, to_chars yields the fewest digits that read back as the same
    // double, whatever the locale.
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    const auto e = sci.find('e');
    const int exponent = std::atoi(sci.c_str() + e + 1);
    std::string mantissa = sci.substr(0, e);
    const bool negative = mantissa.front() == '-';
    if (negative)
        mantissa.erase(0, 1);
    std::string digits;
    for (char c : mantissa)
        if (c != '.')
            digits += c;

    std::string out;
    // Plain notation covers exponents -4 to 15; digits now holds the mantissa without its point,
    // and exponent says where the point goes.
    if (exponent < -4 || exponent >= 16) {
        // Scientific form, as "1e+16" or "1.5e-07".
        out = digits.substr(0, 1);
        // Appended in two steps: GCC 12 warns (-Wrestrict, wrongly) about
        // "." + std::string once libc's calls are checked.
        if (digits.size() > 1) {
            out += '.';
            out += digits.substr(1);
        }
        char exp[16];
        std::snprintf(exp, sizeof exp, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
        out += exp;
    } else if (exponent < 0) {
        // 0.00015 arrives as "15" with exponent -4: three zeros go after "0.", giving "0.00015".
        out = "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
    } else {
        const auto point = static_cast<size_t>(exponent) + 1;
        // 1500 has digits "15" and point 4, so two zeros and ".0" are added: "1500.0". 6.25 has
        // point 1 and is split into "6.25".
        if (digits.size() <= point) {
            out = digits + std::string(point - digits.size(), '0') + ".0";
        } else {
            out = digits.substr(0, point) + "." + digits.substr(point);
        }
    }
    // The sign was taken off so that digit counts stay right; negative zero keeps it and gives
    // "-0.0".
    if (negative)
        out.insert(out.begin(), '-');
    return QString::fromLatin1(out);
}

} // namespace korvane
