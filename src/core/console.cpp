/*
 * Writes text as UTF-8 bytes to the chosen stream and flushes it; no newline is added, so callers
 * supply their own.
 */
#include "core/console.h"

#include <cstdio>

namespace korvane {

namespace {

void print(std::FILE* stream, const QString& text)
{
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stream);
    std::fflush(stream);
}

} // namespace

void print_output(const QString& text)
{
    print(stdout, text);
}

void print_error(const QString& text)
{
    print(stderr, text);
}

} // namespace korvane
