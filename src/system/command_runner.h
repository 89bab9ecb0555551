#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace korvane {

struct CommandResult {
    enum class Outcome { Exited, FailedToStart, TimedOut, Crashed, Cancelled };

    Outcome outcome = Outcome::Exited;
    int exit_code = 0;
    QString error; // the system's own text, where there is one
    QString error_output; // how the command's error output ended, a few kB at most
    // The start of what the command wrote to its standard output, at most
    // `output_limit` bytes; the rest is read and dropped.
    QByteArray output;
    static constexpr qsizetype output_limit = 4096;

    bool succeeded() const { return outcome == Outcome::Exited && exit_code == 0; }
    // How the command ended, in words for one log line.
    QString describe(int timeout_ms) const;
};

} // namespace korvane
