/*
 * Switches the login start entry on or off for one command, reports the outcome on the console in
 * Polish and turns it into an exit status.
 */
#include "app/autostart_switch.h"

#include "app/xdg_autostart.h"
#include "app/console.h"
#include "core/log.h"

#include <QDir>

namespace korvane {

// Returns 0 on success and 1 once an error has been printed. `protect` and `program` matter only
// when switching on.
int switch_autostart(bool on, bool protect, const QString& program)
{
    // Both branches use this one directory, so "off" looks where "on" writes only while
    // XDG_CONFIG_HOME and the home directory stay the same between the two calls.
    const QString directory = xdg_autostart_directory(qEnvironmentVariable("XDG_CONFIG_HOME"), QDir::homePath());
    if (!on) {
        const AutostartOutcome removed = remove_xdg_autostart(directory);
        if (!removed.ok) {
            print_error(QStringLiteral("Błąd: nie udało się wyłączyć autostartu (%1): %2\n")
                            .arg(log_text(removed.path), removed.error));
            return 1;
        }
        // A missing entry is still a success, so repeating "off" gives 0 and only the message
        // differs.
        print_output(removed.changed
                         ? QStringLiteral("Autostart wyłączony: usunięto %1.\n").arg(log_text(removed.path))
                         : QStringLiteral("Autostart był już wyłączony: nie ma %1.\n").arg(log_text(removed.path)));
        return 0;
    }

    // config.json is read from the working directory: the entry starts the
    // program where this command was given.
    const QString working_directory = QDir::currentPath();
    // Built before anything is written: a path that cannot be represented ends the command here,
    // ahead of the write.
    const auto entry = xdg_autostart_entry(program, working_directory, protect);
    if (!entry) {
        print_error(QStringLiteral("Błąd: nie udało się włączyć autostartu: ścieżka %1 lub %2 zawiera znaki "
                                   "sterujące, których wpis autostartu nie może zawierać.\n")
                        .arg(log_text(program), log_text(working_directory)));
        return 1;
    }
    const AutostartOutcome written = write_xdg_autostart(directory, *entry);
    if (!written.ok) {
        print_error(QStringLiteral("Błąd: nie udało się włączyć autostartu (%1): %2\n")
                        .arg(log_text(written.path), written.error));
        return 1;
    }
    // One arg() call with all three values replaces the markers in a single pass, so a path that
    // itself contains "%3" is printed as it is. Without `protect`, %2 becomes empty.
    print_output(QStringLiteral("Autostart włączony: zapisano %1. Po zalogowaniu Korvane uruchomi się ukryty w "
                                "zasobniku%2, w katalogu %3 (tam jest jego config.json).\n")
                     .arg(log_text(written.path),
                          protect ? QStringLiteral(", z włączoną ochroną") : QString(), log_text(working_directory)));
    return 0;
}

} // namespace korvane
