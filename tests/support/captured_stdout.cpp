/*
 * Swaps descriptor 1 for a temporary file and back. Text still in stdio's buffer belongs to
 * whichever target was current when it was printed, so each swap is preceded by a flush.
 */
#include "support/captured_stdout.h"

#include <QTest>

#include <unistd.h>

namespace korvane::test {

CapturedStdout::CapturedStdout()
{
    std::fflush(stdout);
    saved_fd_ = ::dup(STDOUT_FILENO);
    file_ = std::tmpfile();
    ::dup2(::fileno(file_), STDOUT_FILENO);
}

CapturedStdout::~CapturedStdout()
{
    std::fflush(stdout);
    ::dup2(saved_fd_, STDOUT_FILENO);
    ::close(saved_fd_);
    if (QTest::currentTestFailed()) {
        const QByteArray text = content();
        std::fwrite(text.constData(), 1, static_cast<size_t>(text.size()), stdout);
        std::fflush(stdout);
    }
    std::fclose(file_);
}

QByteArray CapturedStdout::content() const
{
    // pread takes its own offset: file_ and descriptor 1 share one file position, and moving it
    // would misplace the next line printed.
    std::fflush(stdout);
    const int fd = ::fileno(file_);
    QByteArray text;
    char buf[4096];
    for (off_t offset = 0;;) {
        const ssize_t n = ::pread(fd, buf, sizeof buf, offset);
        if (n <= 0)
            break;
        text.append(buf, n);
        offset += n;
    }
    return text;
}

QStringList CapturedStdout::lines() const
{
    // "a\nb\n" splits into "a", "b" and "", and the empty tail is dropped.
    QStringList result = QString::fromUtf8(content()).split(QLatin1Char('\n'));
    if (!result.isEmpty() && result.last().isEmpty())
        result.removeLast();
    return result;
}

} // namespace korvane::test
