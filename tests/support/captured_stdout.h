#pragma once

#include <QStringList>

#include <cstdio>

namespace korvane::test {

// Sends standard output to a temporary file for as long as it lives, so a
// test can read the log lines that the code under test printed. If the test
// has failed by the time it ends, the captured text is replayed to the real
// output, failure messages included.
class CapturedStdout {
public:
    CapturedStdout();
    ~CapturedStdout();
    CapturedStdout(const CapturedStdout&) = delete;
    CapturedStdout& operator=(const CapturedStdout&) = delete;

    QStringList lines() const;

private:
    QByteArray content() const;

    int saved_fd_;
    std::FILE* file_;
};

} // namespace korvane::test
