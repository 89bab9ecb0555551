#pragma once

#include "system/command_runner.h"

namespace korvane {

// Runs commands with QProcess. The command's error output goes to ours; its
// standard output is discarded so that it cannot mix into the log.
class ProcessCommandRunner final : public CommandRunner {
public:
    CommandResult run(const QString& program, const QStringList& arguments, int timeout_ms) override;
};

} // namespace korvane
