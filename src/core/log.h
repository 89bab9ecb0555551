#pragma once

#include <QString>

namespace korvane {

// Prints one line to standard output and flushes it, so that a line is never
// split or held back when several threads log or the output is a pipe.
void log_line(const QString& line);

// Outside text (a device name, an error text from the system or the bus) as
// it may appear inside a log line: characters that could end the line, steer
// a terminal or reorder what it shows are written as escapes (\n, \r, \t,
// \x1b for the other C0 controls, DEL and C1 controls, \u2028 for line and
// paragraph separators, bidirectional controls and lone surrogates); all else
// is kept. A backslash stays as it is, so escaping twice changes nothing.
QString log_text(const QString& text);

// A number with exactly one decimal place: -75.918 gives "-75.9".
QString one_decimal(double value);

// The shortest decimal text that reads back as the same double, always with
// a decimal point or an exponent: 6 gives "6.0", 0.1 gives "0.1", 1e16 gives
// "1e+16".
QString shortest_decimal(double value);

} // namespace korvane
