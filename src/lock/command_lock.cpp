/*
 * Runs an external program as a way to lock the screen and turns its result into the
 * empty-or-error answer that a lock mechanism reports.
 */
#include "lock/command_lock.h"

namespace korvane {

// The fallback name is built from the members, since the parameters are already moved from; this
// relies on program_ and arguments_ being declared before name_.
CommandLock::CommandLock(AsyncCommandRunner& runner, QString program, QStringList arguments, int timeout_ms,
                         QString name)
    : runner_(runner), program_(std::move(program)), arguments_(std::move(arguments)), timeout_ms_(timeout_ms),
      name_(name.isEmpty() ? (QStringList{program_} + arguments_).join(QLatin1Char(' ')) : std::move(name))
{
}

void CommandLock::lock(MechanismDone done)
{
    const QString command = (QStringList{program_} + arguments_).join(QLatin1Char(' '));
    const int timeout_ms = timeout_ms_;
    // The callback carries its own copies of the command text and timeout, so it reads nothing
    // from this object.
    running_ = runner_.start(program_, arguments_, timeout_ms_, CommandOutput::discard,
                             [command, timeout_ms, done = std::move(done)](const CommandResult& result) {
                                 if (result.succeeded())
                                     done(std::nullopt);
                                 else
                                     done(QStringLiteral("polecenie „%1” %2").arg(command, result.describe(timeout_ms)));
                             });
}

} // namespace korvane
