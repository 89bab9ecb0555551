#include "desktop/xdg_autostart.h"

#include "core/log.h"
#include "settings/settings_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStringDecoder>

#include <algorithm>

namespace korvane {

namespace {

// The characters after which an argument of Exec must be quoted.
const QString exec_reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");

bool has_control_character(const QByteArray& text)
{
    return std::any_of(text.cbegin(), text.cend(), [](char c) { return uchar(c) < 0x20 || uchar(c) == 0x7f; });
}

bool is_utf8(const QByteArray& text)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // The conversion to text is what decodes and finds the error.
    [[maybe_unused]] const QString decoded = decoder.decode(text);
    return !decoder.hasError();
}

// What is wrong with one path, `what` naming it; empty when nothing is.
QString path_refusal(const QString& what, const QByteArray& path)
{
    const QString shown = log_text(QString::fromUtf8(path));
    if (!is_utf8(path))
        return QStringLiteral("%1 „%2” nie jest poprawnym tekstem UTF-8, a wpis autostartu może wskazać tylko taki")
            .arg(what, shown);
    if (has_control_character(path))
        return QStringLiteral("%1 „%2” zawiera znaki sterujące, których wpis autostartu nie może zawierać")
            .arg(what, shown);
    return {};
}

// A value of the string type: a backslash is written twice.
QString string_value(QString text)
{
    return text.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
}

// One argument of Exec: quoted when it holds a reserved character, with the
// characters that stay special inside quotes escaped, and percent signs
// doubled so that none reads as a field code (the program's own path has
// none: desktops would not find it).
QString exec_argument(const QString& argument)
{
    QString text;
    const bool quoted = std::any_of(argument.cbegin(), argument.cend(), [](QChar c) { return exec_reserved.contains(c); });
    if (quoted) {
        text += QLatin1Char('"');
        for (const QChar c : argument) {
            if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
                text += QLatin1Char('\\');
            text += c;
        }
        text += QLatin1Char('"');
    } else {
        text = argument;
    }
    text.replace(QLatin1Char('%'), QStringLiteral("%%"));
    return string_value(text);
}

AutostartOutcome failure(const QString& path, const QString& error)
{
    return {false, false, path, error};
}

// Creates what is missing of `path`, each new directory closed to others.
bool make_directories(const QString& path)
{
    const QString clean = QDir::cleanPath(path);
    if (QFileInfo(clean).isDir())
        return true;
    const QString parent = QFileInfo(clean).path();
    if (parent == clean || !make_directories(parent))
        return false;
    return QDir().mkdir(clean, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner) ||
           QFileInfo(clean).isDir();
}

} // namespace

QString xdg_autostart_directory(const QString& xdg_config_home, const QString& home)
{
    const QString config = !xdg_config_home.isEmpty() && QDir::isAbsolutePath(xdg_config_home)
                               ? xdg_config_home
                               : QDir(home).filePath(QStringLiteral(".config"));
    return QDir::cleanPath(QDir(config).filePath(QStringLiteral("autostart")));
}

QString xdg_autostart_file_name()
{
    return QStringLiteral(KORVANE_APP_ID ".desktop");
}

QString xdg_autostart_refusal(const QByteArray& program, const QByteArray& working_directory)
{
    // A path the entry can start from wherever the desktop stands.
    if (!program.startsWith('/'))
        return QStringLiteral("nie udało się ustalić bezwzględnej ścieżki programu (jest „%1”)")
            .arg(log_text(QString::fromUtf8(program)));
    if (!working_directory.startsWith('/'))
        return QStringLiteral("nie udało się ustalić bezwzględnej ścieżki katalogu roboczego (jest „%1”)")
            .arg(log_text(QString::fromUtf8(working_directory)));
    QString refusal = path_refusal(QStringLiteral("ścieżka programu"), program);
    if (refusal.isEmpty())
        refusal = path_refusal(QStringLiteral("katalog roboczy"), working_directory);
    if (refusal.isEmpty() && program.contains('%')) {
        refusal = QStringLiteral("ścieżka programu „%1” zawiera znak %, przez który środowiska graficzne nie "
                                 "uruchomią programu z wpisu autostartu; przenieś Korvane w inne miejsce")
                      .arg(log_text(QString::fromUtf8(program)));
    }
    return refusal;
}

std::optional<QByteArray> xdg_autostart_entry(const QByteArray& program_path, const QByteArray& working_directory_path,
                                              bool protect)
{
    if (!xdg_autostart_refusal(program_path, working_directory_path).isEmpty())
        return std::nullopt;
    const QString program = QString::fromUtf8(program_path);
    const QString working_directory = QString::fromUtf8(working_directory_path);
    QString exec = exec_argument(program) + QStringLiteral(" --hidden");
    if (protect)
        exec += QStringLiteral(" --protect");
    const QString text = QStringLiteral("[Desktop Entry]\n"
                                        "Type=Application\n"
                                        "Name=Korvane\n"
                                        "GenericName=Blokada zbliżeniowa\n"
                                        "Comment=Blokuje komputer, gdy wybrane urządzenie Bluetooth się oddala\n"
                                        "Icon=" KORVANE_APP_ID "\n"
                                        "Exec=%1\n"
                                        "Path=%2\n"
                                        "Terminal=false\n"
                                        "StartupNotify=false\n"
                                        "X-GNOME-Autostart-enabled=true\n")
                             .arg(exec, string_value(working_directory));
    return text.toUtf8();
}

AutostartOutcome write_xdg_autostart(const QString& directory, const QByteArray& entry)
{
    const QString path = QDir(directory).filePath(xdg_autostart_file_name());
    if (!make_directories(directory))
        return failure(path, QStringLiteral("nie można utworzyć katalogu %1").arg(log_text(directory)));

    QSaveFile file(path);
    // Unbuffered, so that a failing write fails here rather than inside
    // commit(), which would put the short file in place.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered) || file.write(entry) != entry.size() || !file.commit())
        return failure(path, log_text(file.errorString()));

    // What the desktop will read at login, not what was meant to be written.
    const SmallFileRead written = read_small_regular_file(path, entry.size());
    if (written.outcome != SmallFileRead::Outcome::read || written.content != entry)
        return failure(path, QStringLiteral("plik po zapisie nie zawiera wpisu"));
    return {true, true, path, {}};
}

AutostartOutcome remove_xdg_autostart(const QString& directory)
{
    const QString path = QDir(directory).filePath(xdg_autostart_file_name());
    const QFileInfo entry(path);
    // A dangling link does not exist as a file, but it is still an entry.
    if (!entry.exists() && !entry.isSymLink())
        return {true, false, path, {}};
    QFile file(path);
    if (!file.remove())
        return failure(path, log_text(file.errorString()));
    if (QFileInfo::exists(path))
        return failure(path, QStringLiteral("plik nadal istnieje"));
    return {true, true, path, {}};
}

} // namespace korvane
