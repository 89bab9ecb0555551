#pragma once

#include <QString>
#include <QStringList>

namespace korvane {

struct CommandResult {
    enum class Outcome { Exited, FailedToStart, TimedOut, Crashed, Cancelled };

    Outcome outcome = Outcome::Exited;
    int exit_code = 0;
    QString error; // the system's own text, where there is one

    bool succeeded() const { return outcome == Outcome::Exited && exit_code == 0; }
    // How the command ended, in words for the log.
    QString describe(int timeout_ms) const;
};

// Runs a program with its arguments, never through a shell, and waits for it
// for at most `timeout_ms`; a program still running then is killed, together
// with what it started. A program that the runner was told to end because
// the program quits is reported cancelled.
class CommandRunner {
public:
    virtual ~CommandRunner() = default;
    virtual CommandResult run(const QString& program, const QStringList& arguments, int timeout_ms) = 0;
};

} // namespace korvane
