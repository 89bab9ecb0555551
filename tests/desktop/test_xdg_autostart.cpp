/*
 * Checks an autostart entry from its directory and text through to the file on disk. Three
 * table-driven tests cover the choice of directory, the escaping of the entry's text and the
 * refusals, comparing the results with literals in their rows. Two more tests write and remove an
 * entry below a temporary directory and read the outcome's flags, path and error, then look at the
 * disk itself. Accepted entries are also given to desktop-file-validate, so that tool must be
 * installed for the tests to pass.
 */
#include "desktop/xdg_autostart.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

using namespace korvane;

namespace {

// The file name that writing and removing must agree on. The tests build expected paths from it,
// and use it to put a link or a directory where the entry would be.
const QString entry_name = QStringLiteral(KORVANE_APP_ID ".desktop");

// The lines of an entry that start with `key=`.
QStringList lines_of(const QByteArray& entry, const QString& key)
{
    // The equals sign is part of the match, so asking for Exec skips a line that begins with a
    // longer key such as TryExec or ExecX. Values come back without the key, in file order, still
    // escaped. Callers compare the result with a one-element list, which also proves that the key
    // occurs exactly once.
    QStringList found;
    for (const QString& line : QString::fromUtf8(entry).split(QLatin1Char('\n')))
        if (line.startsWith(key + QLatin1Char('=')))
            found << line.mid(key.size() + 1);
    return found;
}

} // namespace

// Qt Test runs the private slots in the order declared here. A slot whose name ends in _data fills
// the table for the slot of the same name without that ending, which then runs once per row, so
// the two must be renamed together.
class TestXdgAutostart : public QObject {
    Q_OBJECT

private slots:
    void directory_follows_xdg_config_home_data();
    void directory_follows_xdg_config_home();
    void entry_quotes_what_a_launcher_would_split_data();
    void entry_quotes_what_a_launcher_would_split();
    void entry_refuses_what_it_cannot_carry_data();
    void entry_refuses_what_it_cannot_carry();
    void write_creates_private_directories_and_replaces_the_entry();
    void remove_takes_the_entry_or_a_dangling_link_and_accepts_none();
};

void TestXdgAutostart::directory_follows_xdg_config_home_data()
{
    QTest::addColumn<QString>("xdg_config_home");
    QTest::addColumn<QString>("directory");

    QTest::newRow("absolute") << "/srv/cfg" << "/srv/cfg/autostart";
    QTest::newRow("absolute with a trailing slash") << "/srv/cfg/" << "/srv/cfg/autostart";
    // A null string stands for the variable not being set. The expected directory then comes from
    // the home directory that the test passes in, /home/ala, and not from the environment of
    // whoever runs it.
    QTest::newRow("unset") << QString() << "/home/ala/.config/autostart";
    // The XDG base directory rules accept absolute paths only, so a relative value must count as
    // unset and not be resolved against the current directory.
    QTest::newRow("relative is ignored") << "cfg" << "/home/ala/.config/autostart";
    QTest::newRow("dot-relative is ignored") << "./cfg" << "/home/ala/.config/autostart";
}

void TestXdgAutostart::directory_follows_xdg_config_home()
{
    QFETCH(QString, xdg_config_home);
    QFETCH(QString, directory);
    QCOMPARE(xdg_autostart_directory(xdg_config_home, QStringLiteral("/home/ala")), directory);
}

// Exec and Path are expected as they stand in the file, still escaped. Exec goes through two
// layers: quoting for the command line, then the escaping that applies to every string value in a
// desktop entry. Path goes through the second layer only.
void TestXdgAutostart::entry_quotes_what_a_launcher_would_split_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("working_directory");
    QTest::addColumn<bool>("protect");
    QTest::addColumn<QString>("exec");
    QTest::addColumn<QString>("path");

    QTest::newRow("plain") << "/usr/bin/korvane" << "/home/ala" << false << "/usr/bin/korvane --hidden"
                           << "/home/ala";
    QTest::newRow("protect") << "/usr/bin/korvane" << "/home/ala" << true << "/usr/bin/korvane --hidden --protect"
                             << "/home/ala";
    QTest::newRow("space") << "/opt/my apps/korvane" << "/home/ala/moje pliki" << false
                           << "\"/opt/my apps/korvane\" --hidden" << "/home/ala/moje pliki";
    // Quoting puts one backslash before the dollar, the backtick and the quote, and string
    // escaping doubles it: a$b becomes a\\$b in the file. The C++ literal doubles each backslash
    // once more. The directory keeps its dollar sign bare, as nothing expands it there.
    QTest::newRow("dollar, backtick and quote") << "/opt/a$b`c\"d/korvane" << "/w/$HOME" << false
                                                << "\"/opt/a\\\\$b\\\\`c\\\\\"d/korvane\" --hidden" << "/w/$HOME";
    // One backslash in the program becomes two by quoting and four by string escaping. In the
    // directory only string escaping applies, so one becomes two.
    QTest::newRow("backslash") << "/opt/a\\b/korvane" << "/w/a\\b" << false
                               << "\"/opt/a\\\\\\\\b/korvane\" --hidden" << "/w/a\\\\b";
    // Path is not a command line: a percent sign there is only a character.
    QTest::newRow("percent in the directory") << "/usr/bin/korvane" << "/w/100%u" << false
                                              << "/usr/bin/korvane --hidden" << "/w/100%u";
    // Letters outside ASCII are not special to the command line: they stay as UTF-8 and bring no
    // quotes with them.
    QTest::newRow("Polish letters") << "/opt/żółw/korvane" << "/home/żaneta" << false << "/opt/żółw/korvane --hidden"
                                    << "/home/żaneta";
}

void TestXdgAutostart::entry_quotes_what_a_launcher_would_split()
{
    QFETCH(QString, program);
    QFETCH(QString, working_directory);
    QFETCH(bool, protect);
    QFETCH(QString, exec);
    QFETCH(QString, path);

    // The refusal and the entry must agree: an empty refusal means that the entry exists. The
    // refusal test holds the other half of this rule.
    QCOMPARE(xdg_autostart_refusal(program.toUtf8(), working_directory.toUtf8()), QString());
    const auto entry = xdg_autostart_entry(program.toUtf8(), working_directory.toUtf8(), protect);
    QVERIFY(entry);
    QVERIFY(entry->startsWith("[Desktop Entry]\n"));
    QCOMPARE(lines_of(*entry, QStringLiteral("Exec")), QStringList{exec});
    QCOMPARE(lines_of(*entry, QStringLiteral("Path")), QStringList{path});
    QCOMPARE(lines_of(*entry, QStringLiteral("Icon")), QStringList{QStringLiteral(KORVANE_APP_ID)});
    QCOMPARE(lines_of(*entry, QStringLiteral("Type")), QStringList{QStringLiteral("Application")});

    // What desktops read it with agrees.
    const QString validator = QStandardPaths::findExecutable(QStringLiteral("desktop-file-validate"));
    // A missing validator fails the test and does not skip it, so a machine without the tool
    // cannot pass unnoticed.
    QVERIFY2(!validator.isEmpty(), "desktop-file-validate is missing (Debian: desktop-file-utils)");
    QTemporaryDir dir;
    // The validator also judges the file name, which has to end in .desktop, so the entry is saved
    // under its real name.
    QFile file(dir.filePath(entry_name));
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write(*entry) == entry->size());
    // Closing flushes what QFile has buffered; before that the validator could read a file that is
    // empty or cut short.
    file.close();
    QProcess validate;
    validate.setProcessChannelMode(QProcess::MergedChannels);
    validate.start(validator, {file.fileName()});
    QVERIFY(validate.waitForFinished(30000));
    const QByteArray complaints = validate.readAll();
    // Warnings and hints are let through: only a non-zero exit code or the word "error" in the
    // merged output fails the row, and the output is then shown as the message.
    QVERIFY2(validate.exitCode() == 0 && !complaints.contains("error"), complaints.constData());
}

void TestXdgAutostart::entry_refuses_what_it_cannot_carry_data()
{
    QTest::addColumn<QByteArray>("program");
    QTest::addColumn<QByteArray>("working_directory");
    QTest::addColumn<QString>("starts"); // what the refusal says first: which path, shown escaped
    QTest::addColumn<QString>("ends");   // and why

    // Each of these begins with the closing quotation mark, so an ending also proves that the
    // quoted path stops right before the reason.
    const QString control = QStringLiteral("” zawiera znaki sterujące, których wpis autostartu nie może zawierać");
    const QString not_utf8 = QStringLiteral("” nie jest poprawnym tekstem UTF-8, a wpis autostartu może wskazać tylko taki");
    const QString percent = QStringLiteral("” zawiera znak %, przez który środowiska graficzne nie uruchomią programu z "
                                           "wpisu autostartu; przenieś Korvane w inne miejsce");
    const QByteArray program = "/usr/bin/korvane";
    const QByteArray home = "/home/ala";

    QTest::newRow("newline in the program") << QByteArray("/opt/a\nb/korvane") << home
                                            << "ścieżka programu „/opt/a\\nb/korvane" << control;
    QTest::newRow("newline in the directory") << program << QByteArray("/home/ala\n[Desktop Entry]")
                                              << "katalog roboczy „/home/ala\\n[Desktop Entry]" << control;
    QTest::newRow("tab") << program << QByteArray("/home/a\tb") << "katalog roboczy „/home/a\\tb" << control;
    // The literal is split because a hex escape takes in every hex digit that follows: written
    // together, \x1bb would be read as one number. The next row is split before "ane" for the same
    // reason.
    QTest::newRow("escape") << program << QByteArray("/home/a\x1b" "b") << "katalog roboczy „/home/a\\x1bb" << control;
    QTest::newRow("delete") << QByteArray("/usr/bin/korv\x7f" "ane") << home
                            << "ścieżka programu „/usr/bin/korv\\x7fane" << control;
    // Written as UTF-8, these would name another file: U+FFFD in place of
    // each byte that is not.
    QTest::newRow("Latin-1 directory") << program << QByteArray("/home/caf\xe9") << "katalog roboczy „/home/caf\uFFFD"
                                       << not_utf8;
    QTest::newRow("Latin-1 program") << QByteArray("/opt/caf\xe9/korvane") << home
                                     << "ścieżka programu „/opt/caf\uFFFD/korvane" << not_utf8;
    // The byte c5 opens a two-byte sequence that never ends. Here and in the next two rows the
    // expected start stops before the bad bytes, so the number of replacement characters shown is
    // left open.
    QTest::newRow("sequence cut short") << program << QByteArray("/home/\xc5") << "katalog roboczy „/home/" << not_utf8;
    // The bytes c0 af are a slash spread over two bytes, which UTF-8 forbids. A lenient decoder
    // would turn them into a path separator.
    QTest::newRow("overlong slash") << QByteArray("/opt/\xc0\xaf/korvane") << home << "ścieżka programu „/opt/"
                                    << not_utf8;
    // The bytes ed a0 80 would decode to U+D800, half of a UTF-16 pair, which UTF-8 may not
    // encode.
    QTest::newRow("encoded surrogate") << program << QByteArray("/home/\xed\xa0\x80") << "katalog roboczy „/home/"
                                       << not_utf8;
    // Desktops look the program up with the percent sign still in its path.
    QTest::newRow("percent in the program") << QByteArray("/opt/100%u/korvane") << home
                                            << "ścieżka programu „/opt/100%u/korvane" << percent;
    // Doubling is how Exec writes a literal percent sign, yet a path that already holds a doubled
    // one is refused just the same.
    QTest::newRow("percent, doubled, at the end") << QByteArray("/opt/korvane%%") << home
                                                  << "ścieżka programu „/opt/korvane%%" << percent;
    // Qt finds no path for a program whose own is not UTF-8.
    QTest::newRow("no program path") << QByteArray() << home
                                     << "nie udało się ustalić bezwzględnej ścieżki programu (jest „" << "”)";
    QTest::newRow("relative program path") << QByteArray("bin/korvane") << home
                                           << "nie udało się ustalić bezwzględnej ścieżki programu (jest „bin/korvane"
                                           << "”)";
    QTest::newRow("no working directory") << program << QByteArray()
                                          << "nie udało się ustalić bezwzględnej ścieżki katalogu roboczego (jest „"
                                          << "”)";
    // Both paths are bad here, for different reasons. The message has to name the program, which
    // pins the order of the checks.
    QTest::newRow("the program's path before the directory")
        << QByteArray("/opt/caf\xe9/korvane") << QByteArray("/home/a\nb") << "ścieżka programu „/opt/caf\uFFFD/korvane"
        << not_utf8;
}

void TestXdgAutostart::entry_refuses_what_it_cannot_carry()
{
    QFETCH(QByteArray, program);
    QFETCH(QByteArray, working_directory);
    QFETCH(QString, starts);
    QFETCH(QString, ends);

    // The protect flag only adds an argument, so a refusal must not depend on it: both forms have
    // to yield no entry.
    QVERIFY(!xdg_autostart_entry(program, working_directory, false));
    QVERIFY(!xdg_autostart_entry(program, working_directory, true));
    const QString refusal = xdg_autostart_refusal(program, working_directory);
    QVERIFY2(refusal.startsWith(starts) && refusal.endsWith(ends), qPrintable(refusal));
    // Nothing of the path reaches a terminal unescaped.
    for (const QChar c : refusal)
        QVERIFY2(c.unicode() >= 0x20 && c.unicode() != 0x7f, qPrintable(refusal));
}

void TestXdgAutostart::write_creates_private_directories_and_replaces_the_entry()
{
    QTemporaryDir root;
    const QString directory = root.filePath(QStringLiteral("a/b/autostart"));

    // None of the three levels below the temporary root exists yet, so this one call has to create
    // a, a/b and a/b/autostart before it can write the file.
    const AutostartOutcome first = write_xdg_autostart(directory, "[Desktop Entry]\nName=1\n");
    QVERIFY2(first.ok, qPrintable(first.error));
    QVERIFY(first.changed);
    QCOMPARE(first.path, QDir(directory).filePath(entry_name));
    // Closed to others, as the XDG base directories ask.
    const QFileDevice::Permissions others = QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup |
                                            QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;
    const QFileDevice::Permissions owner = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;
    // Every created level is checked and not just the last, since a parent made with default
    // permissions would still be open to others. The owner needs all three bits, or could not
    // enter or fill the directory.
    for (const QString& created : {root.filePath(QStringLiteral("a")), root.filePath(QStringLiteral("a/b")), directory}) {
        const QFileDevice::Permissions permissions = QFileInfo(created).permissions();
        QVERIFY2((permissions & others) == 0 && (permissions & owner) == owner, qPrintable(created));
    }

    // The second text differs from the first only in the name, so reading back Name=2 shows that
    // the content was replaced and not appended or kept.
    const AutostartOutcome second = write_xdg_autostart(directory, "[Desktop Entry]\nName=2\n");
    QVERIFY2(second.ok, qPrintable(second.error));
    QFile written(second.path);
    QVERIFY(written.open(QIODevice::ReadOnly));
    QCOMPARE(written.readAll(), QByteArray("[Desktop Entry]\nName=2\n"));
    // One name in the listing means the replacement left no visible backup or renamed copy beside
    // the entry.
    QCOMPARE(QDir(directory).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{entry_name});
}

void TestXdgAutostart::remove_takes_the_entry_or_a_dangling_link_and_accepts_none()
{
    QTemporaryDir root;
    const QString directory = root.filePath(QStringLiteral("autostart"));

    // Not even the directory exists at this point. Having nothing to remove counts as success, and
    // only the changed flag tells it apart from a real removal.
    const AutostartOutcome absent = remove_xdg_autostart(directory);
    QVERIFY(absent.ok);
    QVERIFY(!absent.changed);

    QVERIFY(write_xdg_autostart(directory, "[Desktop Entry]\n").ok);
    const AutostartOutcome removed = remove_xdg_autostart(directory);
    QVERIFY(removed.ok);
    QVERIFY(removed.changed);
    QVERIFY(!QFileInfo::exists(removed.path));

    // The target is never created, so the link dangles. QFileInfo::exists follows links and would
    // report such an entry as absent, which is why the check after the removal asks isSymLink
    // about the path itself.
    QVERIFY(QFile::link(root.filePath(QStringLiteral("gone")), QDir(directory).filePath(entry_name)));
    const AutostartOutcome link = remove_xdg_autostart(directory);
    QVERIFY(link.ok);
    QVERIFY(link.changed);
    QVERIFY(!QFileInfo(link.path).isSymLink());

    // A directory in the entry's place cannot be removed as an entry.
    QVERIFY(QDir(directory).mkdir(entry_name));
    // The name was free for the directory only because the link had just been removed. A failure
    // must come with a text to show, not with the flag alone.
    const AutostartOutcome blocked = remove_xdg_autostart(directory);
    QVERIFY(!blocked.ok);
    QVERIFY(!blocked.error.isEmpty());
}

// The guiless main creates a QCoreApplication, so the tests run without a display. The moc include
// below is needed because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestXdgAutostart)
#include "test_xdg_autostart.moc"
