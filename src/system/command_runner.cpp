#include "system/command_runner.h"

#include "core/log.h"

namespace korvane {

QString CommandResult::describe(int timeout_ms) const
{
    switch (outcome) {
    case Outcome::FailedToStart:
        return QStringLiteral("nie dało się uruchomić (%1)").arg(log_text(error));
    case Outcome::TimedOut:
        return QStringLiteral("nie zakończyło się w %1 s i zostało przerwane").arg(shortest_decimal(timeout_ms / 1000.0));
    case Outcome::Cancelled:
        return QStringLiteral("zostało przerwane, bo program kończy pracę");
    case Outcome::Crashed:
        return QStringLiteral("zakończyło się awarią (%1)").arg(log_text(error));
    case Outcome::Exited:
        break;
    }
    return QStringLiteral("zakończyło się kodem %1").arg(exit_code);
}

} // namespace korvane
