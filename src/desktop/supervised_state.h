#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

namespace korvane {

// What a copy of the program that the display took down was doing, so that
// the copy started after it carries on: protection on or off, the window
// hidden (in the tray or minimised) or shown.
struct ResumeState {
    bool protect = false;
    bool hidden = false;

    bool operator==(const ResumeState&) const = default;
};

// The exit status of a copy that Qt ended because its display connection
// broke (EX_TEMPFAIL: the cause is outside the program and may pass).
inline constexpr int display_lost_status = 75;

// The state as the log names it: "ochrona włączona, okno ukryte".
QString describe_state(const ResumeState& state);

// The lines the supervised copy writes to its supervisor: "up" once the
// window and the tray are placed, then "state protect=<0|1> hidden=<0|1>" at
// each change.
QByteArray up_line();
QByteArray state_line(const ResumeState& state);
enum class LineKind { up, state, unknown };
// One line without its end; `state` is set for a state line. Anything else
// is unknown and changes nothing.
LineKind parse_supervisor_line(const QByteArray& line, ResumeState& state);

// The environment value that hands a state to the next copy, and its reading;
// nothing for a value that is not exactly one written here.
QByteArray resume_value(const ResumeState& state);
std::optional<ResumeState> parse_resume_value(const QByteArray& value);

// The Unix sockets on which a display of this session would answer: the
// Wayland compositor's (WAYLAND_DISPLAY, relative to XDG_RUNTIME_DIR unless
// absolute) and the X server's for a local DISPLAY (":N", ":N.S" or
// "unix:N"), by path and in Linux's abstract namespace (written with a
// leading '@'). Empty when neither names a local display.
QStringList display_sockets(const QString& wayland_display, const QString& runtime_dir, const QString& x_display);

} // namespace korvane
