/*
 * Settles the command lines that end without starting the program. Each such action prints its
 * text or switches autostart and yields an exit status; a plain run yields no value. The caller
 * tests for presence, so a status of 0 still ends the process.
 */
#include "app/early_actions.h"

#include "desktop/autostart_switch.h"
#include "core/console.h"

#include <QCoreApplication>

namespace korvane {

std::optional<int> run_early_action(const CommandLine& command_line, int& argc, char** argv)
{
    switch (command_line.action) {
    case CommandLine::Action::run:
        return std::nullopt;
    case CommandLine::Action::help:
        print_output(help_text());
        return 0;
    case CommandLine::Action::version:
        print_output(version_text());
        return 0;
    case CommandLine::Action::error:
        print_error(QStringLiteral("Błąd: %1\n").arg(command_line.error) + error_hint());
        return command_line_error_status;
    case CommandLine::Action::autostart_on:
    case CommandLine::Action::autostart_off: {
        // Only for the program's own path; no window system is involved.
        const QCoreApplication core(argc, argv);
        // Qt needs the application object alive to work out this path.
        return switch_autostart(command_line.action == CommandLine::Action::autostart_on, command_line.protect,
                                QCoreApplication::applicationFilePath());
    }
    }
    return std::nullopt;
}

} // namespace korvane
