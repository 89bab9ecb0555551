#pragma once

#include "system/command_runner.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

namespace korvane {

// A command under way. Destroying it before the command has ended kills the
// command's whole process group and drops its completion.
class RunningCommand {
public:
    virtual ~RunningCommand() = default;
};

using CommandDone = std::function<void(const CommandResult& result)>;

// What becomes of a command's standard output: dropped unread (a lock
// command's), or read, with its start kept for the result (a question's
// answer, as `xscreensaver-command -time` gives).
enum class CommandOutput { discard, keep_start };

// Runs a program with its arguments, never through a shell, without waiting
// for it: the calling thread's loop goes on while the command runs.
class AsyncCommandRunner {
public:
    virtual ~AsyncCommandRunner() = default;

    // Starts the command in a process group of its own. `done` is called
    // once, on a later turn of this thread's loop, after the command has
    // ended and been reaped. A command still running after `timeout_ms` is
    // killed with its whole group and reported as timed out.
    virtual std::unique_ptr<RunningCommand> start(const QString& program, const QStringList& arguments,
                                                  int timeout_ms, CommandOutput output, CommandDone done) = 0;
};

} // namespace korvane
