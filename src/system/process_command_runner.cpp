/*
 * Runs a command to its end on the calling thread, which blocks meanwhile, and turns the way it
 * ended into a CommandResult. Each started command is recorded in groups_, which terminate_all()
 * shares with run() across threads.
 */
#include "system/process_command_runner.h"

#include "system/process_group.h"

#include <QProcess>

namespace korvane {

namespace {

// How long a killed command is given to be reaped.
constexpr int reap_ms = 1000;

const CommandResult cancelled{CommandResult::Outcome::Cancelled, 0, {}};

} // namespace

ProcessCommandRunner::~ProcessCommandRunner()
{
    terminate_all();
}

void ProcessCommandRunner::terminate_all()
{
    groups_.terminate_all();
}

CommandResult ProcessCommandRunner::run(const QString& program, const QStringList& arguments, int timeout_ms)
{
    if (groups_.closed())
        return cancelled;

    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    lead_own_process_group(process);
    process.start(program, arguments);
    // The limit applies to starting and to running separately: with 5000 ms a call may block for
    // about 10 s, plus reap_ms after a kill.
    if (!process.waitForStarted(timeout_ms))
        return {CommandResult::Outcome::FailedToStart, 0, process.errorString()};

    const qint64 leader = process.processId();
    // The closed() check above is only a first look. add() checks again under the lock, so a group
    // is either recorded in time for terminate_all() or refused here.
    if (!groups_.add(leader)) {
        // Quitting began while the command was starting.
        kill_process_group(leader);
        process.waitForFinished(reap_ms);
        return cancelled;
    }
    const bool finished = process.waitForFinished(timeout_ms);
    // Killed before the leader is reaped, while its id still names the group.
    if (!finished)
        kill_process_group(leader);
    groups_.remove(leader);
    if (!finished)
        process.waitForFinished(reap_ms);

    // A SIGKILL from terminate_all() looks like a crash too, and only closed() tells them apart. A
    // command that exited normally keeps its exit code even during quitting.
    const bool crashed = !finished || process.exitStatus() == QProcess::CrashExit;
    if (crashed && groups_.closed())
        return cancelled;
    if (!finished)
        return {CommandResult::Outcome::TimedOut, 0, {}};
    if (process.exitStatus() == QProcess::CrashExit)
        return {CommandResult::Outcome::Crashed, 0, process.errorString()};
    return {CommandResult::Outcome::Exited, process.exitCode(), {}};
}

} // namespace korvane
