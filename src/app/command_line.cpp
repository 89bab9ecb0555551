#include "app/command_line.h"

#include "core/log.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QSet>

#include <algorithm>
#include <array>
#include <optional>

namespace korvane {

namespace {

const QString help_name = QStringLiteral("help");
const QString version_name = QStringLiteral("version");
const QString hidden_name = QStringLiteral("hidden");
const QString protect_name = QStringLiteral("protect");
const QString autostart_name = QStringLiteral("autostart");

// The options that QGuiApplication and QApplication take out of the
// arguments themselves. A session manager restores a program with -session,
// so refusing them would keep it from coming back. Qt reads the value of
// these only as the next argument: "-platform=offscreen" would stay unread
// and the program would start on the default platform.
constexpr std::array qt_separate_value_options{"platform", "platformpluginpath", "platformtheme", "plugin",
                                               "qwindowgeometry", "qwindowicon", "qwindowtitle", "session",
                                               "display", "geometry"};
// These Qt reads as "-style=fusion" too.
constexpr std::array qt_joinable_value_options{"style", "stylesheet", "qmljsdebugger"};
constexpr std::array qt_flag_options{"reverse", "widgetcount", "nograb", "dograb", "sync", "testability"};

// How much of an argument an error message repeats, in characters, and how
// many unknown options it names: enough to recognise them, short enough to
// read.
constexpr qsizetype echoed_length = 80;
constexpr qsizetype named_unknown_options = 5;

// An argument as an error message repeats it: cut to echoed_length
// characters (never inside a surrogate pair) and escaped.
QString echoed(const QString& argument)
{
    qsizetype end = 0;
    for (qsizetype characters = 0; end < argument.size() && characters < echoed_length; ++characters)
        end += argument[end].isHighSurrogate() && end + 1 < argument.size() && argument[end + 1].isLowSurrogate() ? 2 : 1;
    if (end == argument.size())
        return log_text(argument);
    return log_text(argument.left(end)) + QStringLiteral("…");
}

QString dashed(const QString& name)
{
    return (name.size() == 1 ? QStringLiteral("-") : QStringLiteral("--")) + name;
}

// The option's name as written: "--hidden=1" gives "hidden".
QString option_name(const QString& argument)
{
    QString name = argument;
    while (name.startsWith(QLatin1Char('-')))
        name.remove(0, 1);
    return name.section(QLatin1Char('='), 0, 0);
}

CommandLine refused(const QString& error)
{
    CommandLine result;
    result.action = CommandLine::Action::error;
    result.error = error;
    return result;
}

template <std::size_t size>
bool is_one_of(const QString& name, const std::array<const char*, size>& options)
{
    return std::any_of(options.cbegin(), options.cend(), [&name](const char* option) { return name == QLatin1String(option); });
}

// "-platform=offscreen": refused rather than left for Qt to skip.
std::optional<CommandLine> refused_joined_qt_value(const QStringList& arguments)
{
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        if (argument == QLatin1String("--"))
            break;
        if (!argument.startsWith(QLatin1Char('-')))
            continue;
        const QString name = option_name(argument);
        const bool separate = is_one_of(name, qt_separate_value_options);
        if (!argument.contains(QLatin1Char('='))) {
            // The next argument is this option's value, not an option.
            if (separate || is_one_of(name, qt_joinable_value_options) || name == autostart_name)
                ++i;
            continue;
        }
        if (separate) {
            return refused(QStringLiteral("opcja Qt -%1 przyjmuje wartość jako osobny argument: -%1 %2, nie -%1=%2.")
                               .arg(name, echoed(argument.section(QLatin1Char('='), 1))));
        }
    }
    return std::nullopt;
}

// Each unknown option once, in the order given, the first few by name.
CommandLine refused_unknown(const QStringList& unknown)
{
    QStringList names;
    QSet<QString> seen;
    for (const QString& name : unknown) {
        if (!seen.contains(name)) {
            seen.insert(name);
            names << name;
        }
    }
    QStringList written;
    for (const QString& name : names.first(std::min(names.size(), named_unknown_options)))
        written << echoed(dashed(name));
    QString list = written.join(QStringLiteral(", "));
    if (names.size() > named_unknown_options)
        list += QStringLiteral(" i jeszcze %1").arg(names.size() - named_unknown_options);
    return refused((names.size() == 1 ? QStringLiteral("nieznana opcja: %1.") : QStringLiteral("nieznane opcje: %1."))
                       .arg(list));
}

// QCommandLineParser explains a value missing or given too many only in
// English; the arguments tell which it was.
CommandLine refused_value(const QStringList& arguments, const QStringList& flags)
{
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        if (argument == QLatin1String("--"))
            break;
        if (!argument.startsWith(QLatin1Char('-')))
            continue;
        const QString name = option_name(argument);
        if (flags.contains(name) && argument.contains(QLatin1Char('=')))
            return refused(QStringLiteral("opcja %1 nie przyjmuje wartości.").arg(dashed(name)));
        if (name == autostart_name && !argument.contains(QLatin1Char('=')) && i + 1 == arguments.size())
            return refused(QStringLiteral("opcja --autostart wymaga wartości: on albo off."));
    }
    return refused(QStringLiteral("nieprawidłowe argumenty wywołania."));
}

} // namespace

CommandLine parse_command_line(const QStringList& arguments)
{
    QCommandLineParser parser;
    // -platform is one option, as QApplication reads it, not -p -l -a ...
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    QStringList flags{help_name, QStringLiteral("h"), version_name, QStringLiteral("v"), hidden_name, protect_name};
    parser.addOption(QCommandLineOption(QStringList{QStringLiteral("h"), help_name}));
    parser.addOption(QCommandLineOption(QStringList{QStringLiteral("v"), version_name}));
    parser.addOption(QCommandLineOption(hidden_name));
    parser.addOption(QCommandLineOption(protect_name));
    parser.addOption(QCommandLineOption(autostart_name, QString(), QStringLiteral("on|off")));
    for (const char* name : qt_separate_value_options)
        parser.addOption(QCommandLineOption(QString::fromLatin1(name), QString(), QStringLiteral("value")));
    for (const char* name : qt_joinable_value_options)
        parser.addOption(QCommandLineOption(QString::fromLatin1(name), QString(), QStringLiteral("value")));
    for (const char* name : qt_flag_options) {
        parser.addOption(QCommandLineOption(QString::fromLatin1(name)));
        flags << QString::fromLatin1(name);
    }

    if (!parser.parse(arguments)) {
        const QStringList unknown = parser.unknownOptionNames();
        if (unknown.isEmpty())
            return refused_value(arguments, flags);
        return refused_unknown(unknown);
    }
    if (const auto joined = refused_joined_qt_value(arguments))
        return *joined;
    if (!parser.positionalArguments().isEmpty()) {
        return refused(QStringLiteral("nieoczekiwany argument: „%1”; Korvane nie przyjmuje nazw plików ani poleceń.")
                           .arg(echoed(parser.positionalArguments().first())));
    }

    CommandLine result;
    result.hidden = parser.isSet(hidden_name);
    result.protect = parser.isSet(protect_name);
    if (parser.isSet(help_name)) {
        result.action = CommandLine::Action::help;
    } else if (parser.isSet(version_name)) {
        result.action = CommandLine::Action::version;
    } else if (parser.isSet(autostart_name)) {
        // The last one counts, as for every other program's repeated option.
        const QString value = parser.value(autostart_name);
        if (value == QLatin1String("on"))
            result.action = CommandLine::Action::autostart_on;
        else if (value == QLatin1String("off"))
            result.action = CommandLine::Action::autostart_off;
        else
            return refused(QStringLiteral("nieprawidłowa wartość opcji --autostart: „%1” (dozwolone: on, off).")
                               .arg(echoed(value)));
    }
    return result;
}

QStringList command_line_arguments(int argc, const char* const* argv)
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    return arguments;
}

QString help_text()
{
    return QStringLiteral(
        "Użycie: korvane [opcje]\n"
        "\n"
        "Korvane blokuje komputer, gdy wybrane urządzenie Bluetooth LE się oddala.\n"
        "\n"
        "Opcje:\n"
        "  -h, --help          Pokazuje tę pomoc i kończy działanie.\n"
        "  -v, --version       Pokazuje wersję programu i kończy działanie.\n"
        "  --hidden            Nie pokazuje okna przy starcie, jeśli jest ikona w zasobniku\n"
        "                      systemowym; bez zasobnika okno pokazuje się jak zwykle.\n"
        "  --protect           Od razu włącza ochronę z ustawieniami z config.json.\n"
        "  --autostart on|off  Włącza lub wyłącza uruchamianie Korvane po zalogowaniu\n"
        "                      (wpis w $XDG_CONFIG_HOME/autostart, domyślnie\n"
        "                      ~/.config/autostart) i kończy działanie. Korvane wystartuje\n"
        "                      ukryty w zasobniku (--hidden), w katalogu, z którego\n"
        "                      wydano to polecenie; z --protect także z włączoną ochroną.\n"
        "\n"
        "Ustawienia są w pliku config.json w katalogu, z którego uruchomiono program.\n"
        "Opcje samego Qt (np. -platform, -style, -session) trafiają do Qt.\n");
}

QString version_text()
{
    return QStringLiteral("Korvane, wersja %1\n").arg(QStringLiteral(KORVANE_VERSION));
}

QString error_hint()
{
    return QStringLiteral("Użyj --help, aby zobaczyć dostępne opcje.\n");
}

} // namespace korvane
