#include "system/system_controller.h"

#include "core/log.h"
#include "system/windows_lock.h"

namespace korvane {

namespace {

// Runs one lock command and logs its own success or error line. The success
// line is printed only for a command that ran and exited 0.
CommandResult run_lock_command(const LockEnvironment& environment, const QString& label, const QString& program,
                      const QStringList& arguments)
{
    const CommandResult result = environment.runner.run(program, arguments, environment.command_timeout_ms);
    if (result.succeeded()) {
        log_line(QStringLiteral("[System] Wykonano blokadę ekranu (%1).").arg(label));
        return result;
    }
    const QString command = (QStringList{program} + arguments).join(QLatin1Char(' '));
    log_line(QStringLiteral("[ERROR] Błąd podczas blokowania %1: polecenie „%2” %3")
                 .arg(label, command, result.describe(environment.command_timeout_ms)));
    return result;
}

} // namespace

void lock_system(const LockEnvironment& environment)
{
    const QString system = environment.os_name();
    if (system == QLatin1String("Windows")) {
        if (const auto error = lock_windows_workstation())
            log_line(QStringLiteral("[ERROR] Błąd podczas blokowania Windows: %1").arg(log_text(*error)));
        else
            log_line(QStringLiteral("[System] Wykonano blokadę ekranu (Windows)."));
        return;
    }
    if (system == QLatin1String("Darwin")) {
        // System Events presses Control+Command+Q, the system's lock shortcut.
        run_lock_command(environment, QStringLiteral("macOS"), QStringLiteral("osascript"),
                         {QStringLiteral("-e"), QStringLiteral("tell application \"System Events\" to keystroke \"q\" "
                                                               "using {control down, command down}")});
        return;
    }
    const CommandResult xdg = run_lock_command(environment, QStringLiteral("Linux/xdg"),
                                               QStringLiteral("xdg-screensaver"), {QStringLiteral("lock")});
    // xdg-screensaver knows only some desktops; logind locks any session
    // whose desktop listens to it. A program that quits starts nothing more.
    if (!xdg.succeeded() && xdg.outcome != CommandResult::Outcome::Cancelled) {
        run_lock_command(environment, QStringLiteral("Linux/loginctl"), QStringLiteral("loginctl"),
                         {QStringLiteral("lock-session")});
    }
}

} // namespace korvane
