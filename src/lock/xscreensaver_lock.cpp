/*
 * Asks xscreensaver for its state by running a command, then reads the lock state from how the run
 * ended, its exit code and its text.
 */
#include "lock/xscreensaver_lock.h"

namespace korvane {

XscreensaverState::XscreensaverState(AsyncCommandRunner& runner) : runner_(runner) {}

void XscreensaverState::query(int timeout_ms, std::function<void(LockState state)> answer)
{
    running_ = runner_.start(QStringLiteral("xscreensaver-command"), {QStringLiteral("-time")}, timeout_ms,
                             CommandOutput::keep_start,
                             [answer = std::move(answer)](const CommandResult& result) { answer(read_answer(result)); });
}

LockState XscreensaverState::read_answer(const CommandResult& result)
{
    switch (result.outcome) {
    case CommandResult::Outcome::FailedToStart:
        return LockState::absent; // not installed
    case CommandResult::Outcome::Exited:
        break;
    case CommandResult::Outcome::TimedOut:
    case CommandResult::Outcome::Crashed:
    case CommandResult::Outcome::Cancelled:
        // A run cut short proves nothing, so any output it left is not read.
        return LockState::cannot_tell;
    }
    // It exits non-zero when no xscreensaver runs on the display.
    if (result.exit_code != 0)
        return LockState::absent;
    const QByteArray& text = result.output;
    if (text.contains(": screen locked since "))
        return LockState::locked;
    // Blanked is not locked: exit code 0 with ": screen blanked since " gives unlocked.
    if (text.contains(": screen blanked since ") || text.contains(": screen non-blanked since "))
        return LockState::unlocked;
    // Exit code 0 with unfamiliar text must not pass for unlocked.
    return LockState::cannot_tell;
}

} // namespace korvane
