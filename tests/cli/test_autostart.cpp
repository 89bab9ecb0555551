// The real program's --autostart on|off: the entry it writes or removes
// under XDG_CONFIG_HOME (or ~/.config), what it says, and its exit status
// when the entry cannot be written or removed.
#include "program_run.h"
#include "support/unwritable_directory.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QFileInfo>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTest>

#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <optional>

using namespace korvane::test;

namespace {

// The application id macro and the suffix are joined into one literal at compile time, so the id
// has to be a string literal.
const QString entry_name = QStringLiteral(KORVANE_APP_ID ".desktop");
// Serves as both group and user id in the child, where a plain number needs no lookup in the user
// database between fork and exec.
constexpr uid_t nobody = 65534;

// What stands in the way of the entry.
enum class Obstacle {
    // The one value with which the run under test is expected to succeed.
    none,
    unwritable,          // the configuration directory cannot be written
    config_home_is_file, // the autostart directory cannot be created
    directory_in_place,  // a directory stands where the entry goes
    disk_full,           // writes stop after 64 bytes
};

} // namespace

// Makes the enum usable as a test data column. The macro has to stand outside any namespace and
// after the enum's definition.
Q_DECLARE_METATYPE(Obstacle)

class TestAutostart : public QObject {
    Q_OBJECT

private slots:
    void switches_the_entry_data();
    void switches_the_entry();
    void refuses_paths_an_entry_cannot_carry_data();
    void refuses_paths_an_entry_cannot_carry();
};

// A row describes up to two runs in the same environment: the optional one in before, made while
// nothing is in the way, and then the one under test, made with the obstacle in place.
void TestAutostart::switches_the_entry_data()
{
    QTest::addColumn<QString>("xdg_config_home"); // "absolute", "relative" or "unset"
    QTest::addColumn<QStringList>("before");      // a run that must succeed first
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<Obstacle>("obstacle");
    QTest::addColumn<QString>("said");  // the start of what it prints
    // Null and empty differ here: QString() means that no entry file may exist afterwards, while
    // an empty string would mean an Exec line that ends with the program's path.
    QTest::addColumn<QString>("exec");  // the entry's Exec after the program's path, or null for no entry

    const QStringList on{"--autostart", "on"};
    const QStringList off{"--autostart", "off"};
    const QString written = QStringLiteral("Autostart włączony: zapisano ");

    QTest::newRow("on") << "absolute" << QStringList{} << on << Obstacle::none << written << " --hidden";
    QTest::newRow("on with protect") << "absolute" << QStringList{} << QStringList{"--protect", "--autostart", "on"}
                                     << Obstacle::none << written << " --hidden --protect";
    QTest::newRow("on without XDG_CONFIG_HOME") << "unset" << QStringList{} << on << Obstacle::none << written
                                                << " --hidden";
    // The XDG rules have a relative path ignored, so the entry is expected under HOME's .config,
    // just as when the variable is unset.
    QTest::newRow("on with a relative XDG_CONFIG_HOME")
        << "relative" << QStringList{} << on << Obstacle::none << written << " --hidden";
    // The first run writes an entry with --protect. The second must leave an Exec line ending in
    // --hidden alone, so old switches are not carried over.
    QTest::newRow("on again replaces the entry")
        << "absolute" << QStringList{"--autostart", "on", "--protect"} << on << Obstacle::none << written << " --hidden";
    QTest::newRow("off removes the entry") << "absolute" << on << off << Obstacle::none
                                           << "Autostart wyłączony: usunięto " << QString();
    QTest::newRow("off without XDG_CONFIG_HOME") << "unset" << on << off << Obstacle::none
                                                 << "Autostart wyłączony: usunięto " << QString();
    // Nothing to remove counts as success: exit status 0, with a message of its own on standard
    // output.
    QTest::newRow("off without an entry") << "absolute" << QStringList{} << off << Obstacle::none
                                          << "Autostart był już wyłączony: nie ma " << QString();

    // The open parenthesis is deliberate: the check appends the entry's path and then "): ", after
    // which the system's reason may follow.
    const QString not_on = QStringLiteral("Błąd: nie udało się włączyć autostartu (");
    QTest::newRow("on in an unwritable directory") << "absolute" << QStringList{} << on << Obstacle::unwritable
                                                   << not_on << QString();
    QTest::newRow("on under a file") << "absolute" << QStringList{} << on << Obstacle::config_home_is_file << not_on
                                     << QString();
    QTest::newRow("on where a directory stands") << "absolute" << QStringList{} << on << Obstacle::directory_in_place
                                                 << not_on << QString();
    QTest::newRow("on with a full disk") << "absolute" << QStringList{} << on << Obstacle::disk_full << not_on
                                         << QString();
    // A failed write must not cost the user the entry that was there. The expected Exec still has
    // --protect from the first run, so truncating the old file before writing would fail this row.
    QTest::newRow("on with a full disk keeps the old entry")
        << "absolute" << QStringList{"--autostart", "on", "--protect"} << on << Obstacle::disk_full << not_on
        << " --hidden --protect";
    // The removal fails, so the entry from the first run must still be there, whole and valid.
    QTest::newRow("off in an unwritable directory")
        << "absolute" << on << off << Obstacle::unwritable << "Błąd: nie udało się wyłączyć autostartu ("
        << " --hidden";
}

void TestAutostart::switches_the_entry()
{
    QFETCH(QString, xdg_config_home);
    QFETCH(QStringList, before);
    QFETCH(QStringList, arguments);
    QFETCH(Obstacle, obstacle);
    QFETCH(QString, said);
    QFETCH(QString, exec);

    // Everything inside one directory that others may enter, so that the
    // program can run as another user where the test runs as root; the
    // program is a copy inside it for the same reason.
    UnwritableDirectory root;
    QDir dir(root.path());
    // The space and the dollar sign in the working directory's name check that the entry's Path
    // line carries such characters unchanged.
    for (const char* name : {"bin", "home", "work dir $x"})
        QVERIFY(dir.mkdir(QString::fromLatin1(name)));
    const QString program = dir.filePath(QStringLiteral("bin/korvane"));
    QVERIFY(QFile::copy(QStringLiteral(KORVANE_EXECUTABLE), program));
    const QString work = dir.filePath(QStringLiteral("work dir $x"));
    const QString home = dir.filePath(QStringLiteral("home"));

    // The unwritable directory itself is the configuration directory there.
    const QString config_home = obstacle == Obstacle::unwritable ? root.path() : dir.filePath(QStringLiteral("config"));
    QProcessEnvironment environment = headless_environment(QStringLiteral("unix:path=/nonexistent/session"),
                                                           QStringLiteral("unix:path=/nonexistent/system"));
    // The rows that fall back to ~/.config then write below this directory and not in the home of
    // whoever runs the tests.
    environment.insert(QStringLiteral("HOME"), home);
    if (xdg_config_home == QLatin1String("absolute"))
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), config_home);
    else if (xdg_config_home == QLatin1String("relative"))
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), QStringLiteral("config"));
    else
        environment.remove(QStringLiteral("XDG_CONFIG_HOME"));
    // Where the entry is expected. With "relative", for example, it is home/.config/autostart
    // inside the root, not config/autostart under the working directory.
    const QString autostart = xdg_config_home == QLatin1String("absolute")
                                  ? QDir(config_home).filePath(QStringLiteral("autostart"))
                                  : QDir(home).filePath(QStringLiteral(".config/autostart"));
    const QString entry = QDir(autostart).filePath(entry_name);

    if (!before.isEmpty()) {
        // This run has to come before the obstacle is set up, since it must succeed and leave an
        // entry for the second run to replace or remove.
        const ProgramRun first = run_program(program, before, environment, work);
        QVERIFY2(first.finished && first.exit_code == 0, qPrintable(first.errors));
        QVERIFY(QFileInfo(entry).isFile());
    }
    // An entry there already: its directory is read-only then.
    const bool lock_autostart = obstacle == Obstacle::unwritable && !before.isEmpty();
    // No write bit for anyone, but reading and entering stay allowed, so the program can still
    // find the entry. Removing a file needs write permission on the directory that holds it, which
    // is why the autostart directory itself is locked.
    const QFileDevice::Permissions read_only = QFileDevice::ReadOwner | QFileDevice::ExeOwner | QFileDevice::ReadGroup |
                                               QFileDevice::ExeGroup | QFileDevice::ReadOther | QFileDevice::ExeOther;
    if (lock_autostart)
        QVERIFY(QFile::setPermissions(autostart, read_only));
    // Opening for writing creates an empty file where the configuration directory should be, so no
    // autostart directory can be made below it.
    if (obstacle == Obstacle::config_home_is_file) {
        QFile file(config_home);
        QVERIFY(file.open(QIODevice::WriteOnly));
    } else if (obstacle == Obstacle::directory_in_place) {
        // Creates the missing parents too, and the last directory made takes the entry's own name.
        QVERIFY(QDir().mkpath(entry));
    }

    ProgramRun run;
    if (obstacle == Obstacle::unwritable && ::geteuid() == 0) {
        // Root writes anywhere: the program runs as nobody, wholly, since Qt
        // refuses to run with a real user other than the effective one.
        run = run_program(program, arguments, environment, work, [] {
            // The order matters: once the user id is given up, the process may no longer change
            // its groups. If a step fails, the child ends with 127 and prints nothing, so the
            // check of the error text fails instead of the program running as root.
            if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0)
                ::_exit(127);
        });
    } else if (obstacle == Obstacle::unwritable) {
        // Needs a name: an unnamed temporary would be gone before the program starts. It ends with
        // this block, after the run.
        const UnwritableDirectory::Denied denied(root);
        run = run_program(program, arguments, environment, work);
    } else if (obstacle == Obstacle::disk_full) {
        run = run_program(program, arguments, environment, work, [] {
            // Past the limit a write fails with EFBIG instead of ending the program.
            std::signal(SIGXFSZ, SIG_IGN);
            // Both the soft and the hard limit are 64 bytes. They cover regular files and not
            // pipes, so the error message still gets out. The limit and the ignored signal both
            // survive the exec.
            const rlimit limit{64, 64};
            ::setrlimit(RLIMIT_FSIZE, &limit);
        });
    } else {
        run = run_program(program, arguments, environment, work);
    }

    // Deleting the entry needs the owner's write permission again. It is restored before the
    // checks, because a failed one returns at once.
    if (lock_autostart)
        QVERIFY(QFile::setPermissions(autostart, read_only | QFileDevice::WriteOwner));

    QVERIFY(run.finished);
    QVERIFY2(run.exit_status == QProcess::NormalExit, qPrintable(run.errors));
    const bool succeeds = obstacle == Obstacle::none;
    if (succeeds) {
        QCOMPARE(run.exit_code, 0);
        // For the first row this is "Autostart włączony: zapisano " followed by the full path of
        // the entry. Whatever comes after the path is not compared.
        QVERIFY2(run.output.startsWith(said + entry), qPrintable(run.output));
        QCOMPARE(run.errors, QString());
    } else {
        QVERIFY2(run.exit_code != 0, qPrintable(run.output));
        // The reason after "): " is left out of the comparison, so its wording is free.
        QVERIFY2(run.errors.startsWith(said + entry + QStringLiteral("): ")), qPrintable(run.errors));
        QCOMPARE(run.output, QString());
    }

    // Covers successful removals as well as failed writes with no earlier entry. isFile() is false
    // for a directory, so the row with a directory in the entry's place passes here too.
    if (exec.isNull()) {
        QVERIFY(!QFileInfo(entry).isFile());
        // Nothing half-written left behind either.
        const QStringList left = QDir(autostart).entryList(QDir::Files | QDir::Hidden);
        QVERIFY2(left.isEmpty(), qPrintable(left.join(QLatin1Char(' '))));
        return;
    }
    QFile file(entry);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    // Whole lines are compared, so an extra switch after the expected ones fails. The path is
    // taken in canonical form, as the temporary directory may lie behind a symbolic link.
    QVERIFY(lines.contains(QStringLiteral("Exec=") + QFileInfo(program).canonicalFilePath() + exec));
    // config.json is read where the command was given. The entry's strings
    // escape only backslashes, which this path has none of.
    QVERIFY(lines.contains(QStringLiteral("Path=") + QFileInfo(work).canonicalFilePath()));
    QVERIFY(lines.contains(QStringLiteral("Icon=" KORVANE_APP_ID)));

    const QString validator = QStandardPaths::findExecutable(QStringLiteral("desktop-file-validate"));
    // A missing validator fails the row instead of skipping it, so the format check cannot drop
    // out unnoticed.
    QVERIFY2(!validator.isEmpty(), "desktop-file-validate is missing (Debian: desktop-file-utils)");
    const ProgramRun validate = run_program(validator, {entry}, QProcessEnvironment::systemEnvironment(), work);
    QVERIFY2(validate.finished && validate.exit_code == 0, qPrintable(validate.output + validate.errors));
}

void TestAutostart::refuses_paths_an_entry_cannot_carry_data()
{
    // Byte arrays, because the lone byte E9 is not valid UTF-8 and would be lost in a QString.
    QTest::addColumn<QByteArray>("program_directory"); // bytes, as the file system holds them
    QTest::addColumn<QByteArray>("working_directory");
    QTest::addColumn<QString>("errors"); // %1 is the directory both are in; empty for an entry written

    const QString not_on = QStringLiteral("Błąd: nie udało się włączyć autostartu: ");
    const QString not_utf8 = QStringLiteral("” nie jest poprawnym tekstem UTF-8, a wpis autostartu może wskazać tylko taki.\n");
    QTest::newRow("plain paths are written") << QByteArray("bin") << QByteArray("work") << QString();
    // The message shows the byte that cannot be decoded as U+FFFD, so caf followed by E9 is
    // expected as caf and the replacement character.
    QTest::newRow("working directory in Latin-1")
        << QByteArray("bin") << QByteArray("caf\xe9") << not_on + "katalog roboczy „%1/caf\uFFFD" + not_utf8;
    QTest::newRow("program in Latin-1") << QByteArray("caf\xe9") << QByteArray("work")
                                        << not_on + "ścieżka programu „%1/caf\uFFFD/korvane" + not_utf8;
    // In an Exec line a percent sign starts a field code. The %u in the expected text survives
    // arg(), which replaces numbered places such as %1.
    QTest::newRow("percent in the program's path")
        << QByteArray("100%u") << QByteArray("work")
        << not_on + "ścieżka programu „%1/100%u/korvane” zawiera znak %, przez który środowiska graficzne nie "
                    "uruchomią programu z wpisu autostartu; przenieś Korvane w inne miejsce.\n";
    // Field codes belong to Exec and mean nothing in Path, so the same directory name is accepted
    // here.
    QTest::newRow("percent in the working directory is written") << QByteArray("bin") << QByteArray("100%u")
                                                                 << QString();
}

void TestAutostart::refuses_paths_an_entry_cannot_carry()
{
    QFETCH(QByteArray, program_directory);
    QFETCH(QByteArray, working_directory);
    QFETCH(QString, errors);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // Links are resolved up front, so that the paths built from this root match the resolved ones
    // expected in the entry and the messages.
    const QString root = QFileInfo(dir.path()).canonicalFilePath();
    const QByteArray root_bytes = QFile::encodeName(root);
    const QByteArray program = root_bytes + '/' + program_directory + "/korvane";
    const QByteArray work = root_bytes + '/' + working_directory;
    // QTemporaryDir names files in UTF-8 only: what it could not remove goes first.
    const auto remove_raw = qScopeGuard([&] {
        ::unlink(program.constData());
        ::rmdir((root_bytes + '/' + program_directory).constData());
        ::rmdir(work.constData());
    });
    QVERIFY(::mkdir((root_bytes + '/' + program_directory).constData(), 0755) == 0);
    QVERIFY(::mkdir(work.constData(), 0755) == 0);
    // Qt names files only in UTF-8: the copy is moved into place, and run
    // through a link whose own name is plain.
    const QString staged = QDir(root).filePath(QStringLiteral("staged"));
    QVERIFY(QFile::copy(QStringLiteral(KORVANE_EXECUTABLE), staged));
    // Renaming keeps the copy's execute permission, and the target is given as raw bytes.
    QVERIFY(::rename(QFile::encodeName(staged).constData(), program.constData()) == 0);
    const QString link = QDir(root).filePath(QStringLiteral("korvane-link"));
    // The expected Exec line and messages name the real file and not this link, so the program has
    // to find out where the link leads.
    QVERIFY(::symlink(program.constData(), QFile::encodeName(link).constData()) == 0);

    QProcessEnvironment environment = headless_environment(QStringLiteral("unix:path=/nonexistent/session"),
                                                           QStringLiteral("unix:path=/nonexistent/system"));
    environment.insert(QStringLiteral("HOME"), QDir(root).filePath(QStringLiteral("home")));
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), QDir(root).filePath(QStringLiteral("config")));
    const QString entry = QDir(root).filePath(QStringLiteral("config/autostart/") + entry_name);

    // The working directory is entered in the child, after Qt's own.
    const ProgramRun run = run_program(link, {QStringLiteral("--autostart"), QStringLiteral("on")}, environment, root,
                                       [&work] {
                                           // The path is passed as bytes here because
                                           // run_program() takes its directory as a QString. A
                                           // failure gives 127, which matches neither the 0 nor
                                           // the 1 expected below.
                                           if (::chdir(work.constData()) != 0)
                                               ::_exit(127);
                                       });

    QVERIFY(run.finished);
    QCOMPARE(run.exit_status, QProcess::NormalExit);
    if (errors.isEmpty()) {
        QVERIFY2(run.exit_code == 0, qPrintable(run.errors));
        QFile file(entry);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
        QVERIFY2(lines.contains(QStringLiteral("Exec=") + QString::fromUtf8(program) + QStringLiteral(" --hidden")),
                 qPrintable(lines.join(QLatin1Char('\n'))));
        // For the row with a percent sign, the line must end in 100%u exactly as the directory is
        // named, with nothing doubled or escaped.
        QVERIFY2(lines.contains(QStringLiteral("Path=") + QString::fromUtf8(work)), qPrintable(lines.join(QLatin1Char('\n'))));
        return;
    }
    QCOMPARE(run.exit_code, 1);
    // The whole text is compared, final line break included, after %1 has been replaced by the
    // root directory.
    QCOMPARE(run.errors, errors.arg(root));
    QCOMPARE(run.output, QString());
    // Stricter than a check for a file: nothing of any kind may stand at the entry's path after a
    // refusal.
    QVERIFY(!QFileInfo::exists(entry));
}

QTEST_GUILESS_MAIN(TestAutostart)
#include "test_autostart.moc"
