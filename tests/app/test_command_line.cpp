/*
 * Feeds argument lists to the command line parser through Qt Test's data tables: a _data slot
 * fills the rows, and the slot of the same name runs once per row. Rows leave out the program
 * name, which the test slots put in front. Accepted rows check the action, both flags and an empty
 * error; refused rows expect Action::error with a message. The last two slots check the help, hint
 * and version texts directly.
 */
#include "app/command_line.h"

#include <QTest>

using namespace korvane;

using Action = CommandLine::Action;
// Lets the Action column and its QFETCH carry the enum as a meta type; the macro belongs outside
// any namespace.
Q_DECLARE_METATYPE(CommandLine::Action)

class TestCommandLine : public QObject {
    Q_OBJECT

private slots:
    void accepted_arguments_data();
    void accepted_arguments();
    void refused_arguments_data();
    void refused_arguments();
    void echoed_arguments_are_bounded_data();
    void echoed_arguments_are_bounded();
    void help_names_every_option();
    void version_names_the_program();
};

void TestCommandLine::accepted_arguments_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<Action>("action");
    QTest::addColumn<bool>("hidden");
    QTest::addColumn<bool>("protect");

    QTest::newRow("nothing") << QStringList{} << Action::run << false << false;
    QTest::newRow("hidden") << QStringList{"--hidden"} << Action::run << true << false;
    QTest::newRow("protect") << QStringList{"--protect"} << Action::run << false << true;
    QTest::newRow("hidden and protect") << QStringList{"--protect", "--hidden"} << Action::run << true << true;
    // A single dash is read as the start of a long name, not as a bundle of letters; "-hv" among
    // the refused rows shows the other side of this.
    QTest::newRow("one dash for a long name") << QStringList{"-hidden"} << Action::run << true << false;
    QTest::newRow("help") << QStringList{"--help"} << Action::help << false << false;
    QTest::newRow("help, short") << QStringList{"-h"} << Action::help << false << false;
    QTest::newRow("version") << QStringList{"--version"} << Action::version << false << false;
    QTest::newRow("version, short") << QStringList{"-v"} << Action::version << false << false;
    // Help wins by rank, not by position: it comes second here.
    QTest::newRow("help before version") << QStringList{"--version", "--help"} << Action::help << false << false;
    QTest::newRow("help before autostart") << QStringList{"--autostart", "on", "-h"} << Action::help << false << false;
    QTest::newRow("autostart on") << QStringList{"--autostart", "on"} << Action::autostart_on << false << false;
    QTest::newRow("autostart off") << QStringList{"--autostart", "off"} << Action::autostart_off << false << false;
    QTest::newRow("autostart with =") << QStringList{"--autostart=on"} << Action::autostart_on << false << false;
    // The flags are reported whatever the action is, so protect stays true beside autostart_on.
    QTest::newRow("autostart on with protect")
        << QStringList{"--protect", "--autostart", "on"} << Action::autostart_on << false << true;
    QTest::newRow("the last autostart counts")
        << QStringList{"--autostart", "on", "--autostart", "off"} << Action::autostart_off << false << false;
    // Qt's own options go on to the application object.
    QTest::newRow("Qt: platform") << QStringList{"-platform", "offscreen", "--hidden"} << Action::run << true << false;
    // Style accepts a joined value, unlike platform, session or display, which are refused in that
    // form below.
    QTest::newRow("Qt: style with =") << QStringList{"-style=fusion"} << Action::run << false << false;
    // The session's value has to be consumed with its option; left over, it would count as an
    // unexpected argument. The --protect after it must still be seen.
    QTest::newRow("Qt: session of a session manager")
        << QStringList{"-session", "10a0b1c2d3", "--protect"} << Action::run << false << true;
    QTest::newRow("Qt: reverse and display")
        << QStringList{"-reverse", "-display", ":1"} << Action::run << false << false;
    QTest::newRow("Qt: platform, two dashes") << QStringList{"--platform", "offscreen"} << Action::run << false << false;
    QTest::newRow("Qt: stylesheet with =") << QStringList{"-stylesheet=/a.qss"} << Action::run << false << false;
    // Here "-platform=x" is the window title, so the check for joined values must skip it.
    // Standing alone, the same form is refused.
    QTest::newRow("Qt: a value that looks like a joined option")
        << QStringList{"-qwindowtitle", "-platform=x", "--hidden"} << Action::run << true << false;
    QTest::newRow("Qt: QML debugger with =")
        << QStringList{"--qmljsdebugger=port:1234"} << Action::run << false << false;
}

void TestCommandLine::accepted_arguments()
{
    QFETCH(QStringList, arguments);
    QFETCH(Action, action);
    QFETCH(bool, hidden);
    QFETCH(bool, protect);

    // The first entry takes the place of argv[0]; without it the parser would be given the first
    // real argument as the program name.
    const CommandLine parsed = parse_command_line(QStringList{QStringLiteral("korvane")} + arguments);

    QCOMPARE(parsed.action, action);
    QCOMPARE(parsed.hidden, hidden);
    QCOMPARE(parsed.protect, protect);
    // On failure the parser's own message is printed, which tells why a row was refused.
    QVERIFY2(parsed.error.isEmpty(), qPrintable(parsed.error));
}

// The error column holds a part of the message, enough to tell the cases apart; the full wording
// is compared in the bounded rows further down.
void TestCommandLine::refused_arguments_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("error");

    QTest::newRow("unknown long option") << QStringList{"--bogus"} << "nieznana opcja: --bogus.";
    QTest::newRow("unknown short option") << QStringList{"-x"} << "nieznana opcja: -x.";
    // More than one unknown option switches the message to the plural, and the known --hidden is
    // not listed.
    QTest::newRow("two unknown options") << QStringList{"--hidden", "--a1", "--b2"} << "nieznane opcje: --a1, --b2.";
    // An unknown option outranks help, although help outranks version and autostart.
    QTest::newRow("unknown option beside help") << QStringList{"--help", "--bogus"} << "nieznana opcja: --bogus.";
    // The message shows two dashes because "-hv" was taken as one long name.
    QTest::newRow("short options are not bundled") << QStringList{"-hv"} << "nieznana opcja: --hv.";
    QTest::newRow("file name") << QStringList{"config.json"} << "nieoczekiwany argument: „config.json”";
    // After a bare "--" everything is positional, so even a known option is refused as an
    // unexpected argument.
    QTest::newRow("after --") << QStringList{"--", "--hidden"} << "nieoczekiwany argument: „--hidden”";
    QTest::newRow("autostart without a value") << QStringList{"--autostart"} << "opcja --autostart wymaga wartości";
    QTest::newRow("autostart, unknown value") << QStringList{"--autostart", "yes"}
                                              << "nieprawidłowa wartość opcji --autostart: „yes” (dozwolone: on, off).";
    // An empty value after "=" still counts as a value: the complaint is about its content, not
    // that it is absent as in the row without one.
    QTest::newRow("autostart, empty value") << QStringList{"--autostart="} << "nieprawidłowa wartość opcji --autostart: „”";
    // The value is the next argument whatever it looks like, so --hidden is not read as a flag
    // here.
    QTest::newRow("autostart takes the next option as its value")
        << QStringList{"--autostart", "--hidden"} << "nieprawidłowa wartość opcji --autostart: „--hidden”";
    QTest::newRow("autostart, value in capitals") << QStringList{"--autostart", "ON"}
                                                  << "nieprawidłowa wartość opcji --autostart: „ON”";
    QTest::newRow("flag with a value") << QStringList{"--hidden=1"} << "opcja --hidden nie przyjmuje wartości.";
    QTest::newRow("help with a value") << QStringList{"--help=all"} << "opcja --help nie przyjmuje wartości.";
    QTest::newRow("Qt option without its value") << QStringList{"-platform"} << "nieprawidłowe argumenty wywołania.";
    // Qt reads these values only as the next argument.
    const QString separate = QStringLiteral("opcja Qt -%1 przyjmuje wartość jako osobny argument: -%1 %2, nie -%1=%2.");
    // The advice spells the option with one dash even when it was typed with two.
    QTest::newRow("Qt: platform with =, two dashes") << QStringList{"--platform=offscreen"}
                                                     << separate.arg("platform", "offscreen");
    QTest::newRow("Qt: platform with =, one dash") << QStringList{"-platform=offscreen", "--hidden"}
                                                   << separate.arg("platform", "offscreen");
    QTest::newRow("Qt: session with =") << QStringList{"-session=10a0"} << separate.arg("session", "10a0");
    QTest::newRow("Qt: display with =") << QStringList{"-display=:1"} << separate.arg("display", ":1");
    // Only the first "=" separates name and value, so the title is "a=b".
    QTest::newRow("Qt: window title with =") << QStringList{"-qwindowtitle=a=b"} << separate.arg("qwindowtitle", "a=b");
    // The counterpart of the accepted window title row: an argument consumed as a value is judged
    // as that option's value, not as a joined Qt option.
    QTest::newRow("autostart's value is not a Qt option") << QStringList{"--autostart", "-platform=x"}
                                                          << "nieprawidłowa wartość opcji --autostart: „-platform=x”";
    QTest::newRow("Qt: platform plugin path with =")
        << QStringList{"--platformpluginpath=/p"} << separate.arg("platformpluginpath", "/p");
    // What reaches the terminal cannot steer it.
    QTest::newRow("control characters escaped") << QStringList{"--autostart", "o\x1b[2Jn"}
                                                << "nieprawidłowa wartość opcji --autostart: „o\\x1b[2Jn”";
}

void TestCommandLine::refused_arguments()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, error);

    const CommandLine parsed = parse_command_line(QStringList{QStringLiteral("korvane")} + arguments);

    QCOMPARE(parsed.action, Action::error);
    QVERIFY2(parsed.error.contains(error), qPrintable(parsed.error));
    // Holds for all rows, but bites in the one with control characters: the escape must appear as
    // the visible text \x1b, not as the raw character.
    QVERIFY(!parsed.error.contains(QChar(0x1b)));
}

// An echoed argument is cut to 80 characters, with "…" marking the cut. Characters are counted,
// not UTF-16 units: of 100 emoji, 80 remain, which are 160 units. Escaping may lengthen the result
// again: 79 letters and one control character are 80 before it and 83 after.
void TestCommandLine::echoed_arguments_are_bounded_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("error");

    const QString a80(80, QLatin1Char('a'));
    const QString not_a_file = QStringLiteral("; Korvane nie przyjmuje nazw plików ani poleceń.");
    QTest::newRow("120,000 characters") << QStringList{QString(120000, QLatin1Char('a'))}
                                        << "nieoczekiwany argument: „" + a80 + "…”" + not_a_file;
    // This row and the next pin the limit from both sides: 81 characters are cut and marked, 80
    // are shown whole and without "…".
    QTest::newRow("81 characters") << QStringList{a80 + "b"} << "nieoczekiwany argument: „" + a80 + "…”" + not_a_file;
    QTest::newRow("80 characters, whole") << QStringList{a80} << "nieoczekiwany argument: „" + a80 + "”" + not_a_file;
    // 😀 is two UTF-16 units; half of one would be no character at all.
    QTest::newRow("emoji are not split") << QStringList{"--autostart", QString(100, QLatin1Char('x')).replace(QLatin1Char('x'), QStringLiteral("😀"))}
                                         << "nieprawidłowa wartość opcji --autostart: „" +
                                                QString(80, QLatin1Char('x')).replace(QLatin1Char('x'), QStringLiteral("😀")) +
                                                "…” (dozwolone: on, off).";
    // Escapes come after the cut, so none is cut in half.
    QTest::newRow("control characters cut, then escaped")
        << QStringList{"--autostart", QString(79, QLatin1Char('o')) + "\x1b" + "\x1b"}
        << "nieprawidłowa wartość opcji --autostart: „" + QString(79, QLatin1Char('o')) + "\\x1b…” (dozwolone: on, off).";
    // The two dashes count towards the limit, which leaves 78 letters.
    QTest::newRow("a long unknown option") << QStringList{"--" + QString(1000, QLatin1Char('b'))}
                                           << "nieznana opcja: --" + QString(78, QLatin1Char('b')) + "….";
    // Repeats are named once, and a single name keeps the singular wording however often it was
    // given.
    QStringList same(100000, QStringLiteral("--bogus"));
    QTest::newRow("one unknown option 100,000 times") << same << "nieznana opcja: --bogus.";
    // 100,000 arguments, but i % 7 yields only the seven names --o0 to --o6.
    QStringList distinct;
    for (int i = 0; i < 100000; ++i)
        distinct << QStringLiteral("--o%1").arg(i % 7);
    // Five names are listed and the rest only counted: 7 - 5 = 2.
    QTest::newRow("seven unknown options, repeated")
        << distinct << "nieznane opcje: --o0, --o1, --o2, --o3, --o4 i jeszcze 2.";
    // The repeated --a1 adds neither a third name nor a further count, and the names keep the
    // order in which they first appeared.
    QTest::newRow("two unknown options, one twice")
        << QStringList{"--a1", "--b2", "--a1"} << "nieznane opcje: --a1, --b2.";
    // The message quotes the value twice, and both places must be cut.
    QTest::newRow("Qt option with a long joined value")
        << QStringList{"-platform=" + QString(5000, QLatin1Char('p'))}
        << "opcja Qt -platform przyjmuje wartość jako osobny argument: -platform " + QString(80, QLatin1Char('p')) +
               "…, nie -platform=" + QString(80, QLatin1Char('p')) + "….";
}

void TestCommandLine::echoed_arguments_are_bounded()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, error);

    const CommandLine parsed = parse_command_line(QStringList{QStringLiteral("korvane")} + arguments);

    QCOMPARE(parsed.action, Action::error);
    // Compares the whole message, not a part of it: a cut in the wrong place or a missing "…"
    // would pass a contains check.
    QCOMPARE(parsed.error, error);
}

void TestCommandLine::help_names_every_option()
{
    const QString help = help_text();
    QVERIFY(help.startsWith(QStringLiteral("Użycie: korvane [opcje]\n")));
    // These are the spellings shown to the user, short and long form together; the option is also
    // the failure text, so a missing one is named.
    for (const char* option : {"-h, --help", "-v, --version", "--hidden", "--protect", "--autostart on|off", "config.json"})
        QVERIFY2(help.contains(QLatin1String(option)), option);
    // The text brings its own line end, so whoever prints it need not add one.
    QVERIFY(help.endsWith(QLatin1Char('\n')));
    QVERIFY(error_hint().contains(QStringLiteral("--help")));
}

void TestCommandLine::version_names_the_program()
{
    // The number comes from the build's KORVANE_VERSION, so a new version needs no change here.
    QCOMPARE(version_text(), QStringLiteral("Korvane, wersja %1\n").arg(QStringLiteral(KORVANE_VERSION)));
}

// No application object is created, so the functions tested here have to work without one.
QTEST_APPLESS_MAIN(TestCommandLine)
#include "test_command_line.moc"
