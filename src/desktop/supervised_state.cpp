/*
 * Puts the resume state into text and back, and works out which sockets to try for a display. The
 * pipe lines and the environment value share one form, such as "protect=1 hidden=0", so flags()
 * and parse_flags() must change together. Only the pipe adds a "state " prefix and a newline,
 * which the reader expects to be already cut off.
 */
#include "desktop/supervised_state.h"

#include <QDir>
#include <QRegularExpression>

namespace korvane {

namespace {

QByteArray flags(const ResumeState& state)
{
    return "protect=" + QByteArray(state.protect ? "1" : "0") + " hidden=" + QByteArray(state.hidden ? "1" : "0");
}

std::optional<ResumeState> parse_flags(const QByteArray& text)
{
    // Unlike "$", "\z" also refuses a trailing newline, so the text must match to its last byte.
    static const QRegularExpression form(QStringLiteral("\\Aprotect=([01]) hidden=([01])\\z"));
    const QRegularExpressionMatch match = form.match(QString::fromLatin1(text));
    if (!match.hasMatch())
        return std::nullopt;
    return ResumeState{match.captured(1) == QLatin1String("1"), match.captured(2) == QLatin1String("1")};
}

} // namespace

QString describe_state(const ResumeState& state)
{
    return QStringLiteral("ochrona %1, okno %2")
        .arg(state.protect ? QStringLiteral("włączona") : QStringLiteral("wyłączona"),
             state.hidden ? QStringLiteral("ukryte") : QStringLiteral("widoczne"));
}

QByteArray up_line()
{
    return QByteArrayLiteral("up\n");
}

QByteArray state_line(const ResumeState& state)
{
    return "state " + flags(state) + '\n';
}

LineKind parse_supervisor_line(const QByteArray& line, ResumeState& state)
{
    if (line == "up")
        return LineKind::up;
    if (!line.startsWith("state "))
        return LineKind::unknown;
    // Skips the 6 characters of "state ". The caller's state is assigned only after a full match,
    // so a damaged line leaves the previous one in place.
    const auto parsed = parse_flags(line.mid(6));
    if (!parsed)
        return LineKind::unknown;
    state = *parsed;
    return LineKind::state;
}

QByteArray resume_value(const ResumeState& state)
{
    return flags(state);
}

std::optional<ResumeState> parse_resume_value(const QByteArray& value)
{
    return parse_flags(value);
}

QStringList display_sockets(const QString& wayland_display, const QString& runtime_dir, const QString& x_display)
{
    QStringList sockets;
    if (!wayland_display.isEmpty()) {
        // "wayland-0" with "/run/user/1000" gives "/run/user/1000/wayland-0"; a relative name
        // holding a slash, or one without a runtime directory, adds nothing.
        if (QDir::isAbsolutePath(wayland_display))
            sockets << wayland_display;
        else if (!runtime_dir.isEmpty() && !wayland_display.contains(QLatin1Char('/')))
            sockets << QDir(runtime_dir).filePath(wayland_display);
    }
    // Only a display of this machine has a socket to knock at; a remote one
    // ("host:0") is left out.
    static const QRegularExpression local_x(QStringLiteral("\\A(?:unix)?:(\\d{1,5})(?:\\.\\d{1,5})?\\z"));
    // Only the display number is captured: ":1.0" gives "/tmp/.X11-unix/X1" and the same path with
    // "@" before it. An empty value does not match.
    const QRegularExpressionMatch match = local_x.match(x_display);
    if (match.hasMatch()) {
        const QString path = QStringLiteral("/tmp/.X11-unix/X") + match.captured(1);
        sockets << path << QLatin1Char('@') + path;
    }
    return sockets;
}

} // namespace korvane
