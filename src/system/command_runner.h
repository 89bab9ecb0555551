#pragma once

#include <QString>
#include <QStringList>

namespace korvane {

struct CommandResult {
    enum class Outcome { Exited, FailedToStart, TimedOut, Crashed, Cancelled };

    Outcome outcome = Outcome::Exited;
    int exit_code = 0;
    QString error; // the system's own text, where there is one
    QString error_output; // how the command's error output ended, a few kB at most

    bool succeeded() const { return outcome == Outcome::Exited && exit_code == 0; }
    // How the command ended, in words for one log line.
    QString describe(int timeout_ms) const;
};

} // namespace korvane
