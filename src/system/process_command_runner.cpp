#include "system/process_command_runner.h"

#include <QProcess>

namespace korvane {

CommandResult ProcessCommandRunner::run(const QString& program, const QStringList& arguments, int timeout_ms)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.start(program, arguments);
    if (!process.waitForStarted(timeout_ms))
        return {CommandResult::Outcome::FailedToStart, 0, process.errorString()};

    if (!process.waitForFinished(timeout_ms)) {
        process.kill();
        process.waitForFinished(1000);
        return {CommandResult::Outcome::TimedOut, 0, {}};
    }
    if (process.exitStatus() == QProcess::CrashExit)
        return {CommandResult::Outcome::Crashed, 0, process.errorString()};
    return {CommandResult::Outcome::Exited, process.exitCode(), {}};
}

} // namespace korvane
