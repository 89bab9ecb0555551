#pragma once

#include <QString>
#include <QStringList>

namespace korvane {

// What the program was asked to do on its command line.
struct CommandLine {
    enum class Action {
        run,           // the window (and the tray), as usual
        help,          // print help_text(), exit 0
        version,       // print version_text(), exit 0
        autostart_on,  // write the login start entry, exit
        autostart_off, // remove the login start entry, exit
        error,         // print `error` and the hint, exit 2
    };

    Action action = Action::run;
    // The window is not shown at start when the tray icon is set up.
    bool hidden = false;
    // Protection starts at once with the settings of config.json.
    bool protect = false;
    // Why the arguments were refused, in Polish.
    QString error;

    bool operator==(const CommandLine&) const = default;
};

// The exit status of refused arguments.
inline constexpr int command_line_error_status = 2;

// Reads the arguments, program name first. Needs no application object, so
// that --help, --version and mistakes are answered before any window, bus
// or lock exists. Qt's own options (-platform, -style, -session, ...) are
// accepted and left to the application object, in the forms Qt reads:
// "-platform=offscreen" is refused, "-style=fusion" is not. Arguments that an
// error repeats are cut to a readable length.
CommandLine parse_command_line(const QStringList& arguments);

// The arguments as given to main(), for parse_command_line().
QStringList command_line_arguments(int argc, const char* const* argv);

QString help_text();
QString version_text();
// What follows an error: where to find the options.
QString error_hint();

} // namespace korvane
