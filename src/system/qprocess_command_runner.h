#pragma once

#include "system/async_command_runner.h"

#include <QObject>

namespace korvane {

class ProcessGroups;

// Runs commands with QProcess, driven by its signals and a timer. Nothing
// the command prints reaches our own streams: of its standard output only
// the first few kB are kept, and of its error output only the last few kB,
// for the result.
//
// Create, use and destroy it on one thread, whose loop delivers the
// completions. Destroying it kills and reaps every command still running.
// With `groups`, every running command's process group is recorded there,
// so that quitting can end them from another thread even while this thread
// is held up.
class QProcessCommandRunner final : public AsyncCommandRunner {
public:
    explicit QProcessCommandRunner(ProcessGroups* groups = nullptr);
    ~QProcessCommandRunner() override;
    QProcessCommandRunner(const QProcessCommandRunner&) = delete;
    QProcessCommandRunner& operator=(const QProcessCommandRunner&) = delete;

    std::unique_ptr<RunningCommand> start(const QString& program, const QStringList& arguments, int timeout_ms,
                                          CommandOutput output, CommandDone done) override;

private:
    ProcessGroups* const groups_;
    QObject commands_; // the parent of every command still known
};

} // namespace korvane
