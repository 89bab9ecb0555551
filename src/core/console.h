#pragma once

#include <QString>

namespace korvane {

// Texts for the person at the terminal, written at once: standard output
// for answers, standard error for errors.
void print_output(const QString& text);
void print_error(const QString& text);

} // namespace korvane
