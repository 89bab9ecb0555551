/*
 * Turns a finished command's result into one Polish phrase for the log: first how it ended, then
 * whatever it wrote to its error output.
 */
#include "system/command_runner.h"

#include "core/log.h"

namespace korvane {

namespace {

QString how_it_ended(const CommandResult& result, int timeout_ms)
{
    using Outcome = CommandResult::Outcome;
    const QString& error = result.error;
    switch (result.outcome) {
    case Outcome::FailedToStart:
        return QStringLiteral("nie dało się uruchomić (%1)").arg(log_text(error));
    case Outcome::TimedOut:
        // Dividing by 1000.0 keeps fractions of a second: 1500 ms becomes 1.5, not 1.
        return QStringLiteral("nie zakończyło się w %1 s i zostało przerwane").arg(shortest_decimal(timeout_ms / 1000.0));
    case Outcome::Cancelled:
        return QStringLiteral("zostało przerwane, bo program kończy pracę");
    case Outcome::Crashed:
        return QStringLiteral("zakończyło się awarią (%1)").arg(log_text(error));
    case Outcome::Exited:
        break;
    }
    // Only Exited gets here; code 0 is worded like any other, so a successful result can be
    // described too.
    return QStringLiteral("zakończyło się kodem %1").arg(result.exit_code);
}

} // namespace

QString CommandResult::describe(int timeout_ms) const
{
    QString text = how_it_ended(*this, timeout_ms);
    if (!error_output.isEmpty())
        text += QStringLiteral("; wyjście błędów: „%1”").arg(log_text(error_output));
    return text;
}

} // namespace korvane
