#pragma once

#include "system/command_runner.h"
#include "system/process_groups.h"

namespace korvane {

// Runs commands with QProcess, each in a process group of its own that is
// killed as a whole when the command outlives its time. The command's error
// output goes to ours; its standard output is discarded so that it cannot mix
// into the log.
class ProcessCommandRunner final : public CommandRunner {
public:
    ProcessCommandRunner() = default;
    // Ends what is still running.
    ~ProcessCommandRunner() override;
    ProcessCommandRunner(const ProcessCommandRunner&) = delete;
    ProcessCommandRunner& operator=(const ProcessCommandRunner&) = delete;

    CommandResult run(const QString& program, const QStringList& arguments, int timeout_ms) override;

    // For quitting, from any thread: kills the groups of the commands still
    // running, whose run() then reports them cancelled, and cancels every
    // later run() without starting anything.
    void terminate_all();

private:
    ProcessGroups groups_;
};

} // namespace korvane
