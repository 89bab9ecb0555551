#pragma once

#include <QString>

namespace korvane {

// Prints one line to standard output and flushes it, so that a line is never
// split or held back when several threads log or the output is a pipe.
void log_line(const QString& line);

// A number with exactly one decimal place: -75.918 gives "-75.9".
QString one_decimal(double value);

// The shortest decimal text that reads back as the same double, always with
// a decimal point or an exponent: 6 gives "6.0", 0.1 gives "0.1", 1e16 gives
// "1e+16".
QString shortest_decimal(double value);

} // namespace korvane
