/*
 * Checks which command locks the screen for a given system name, what is logged about it, and how
 * failing, hanging or interrupted commands end. Tests hand lock_system an environment made of a
 * function giving the system name, a command runner and, in some, a time limit in milliseconds. A
 * scripted runner covers choice and wording without starting processes; the real runner executes
 * shell scripts from a temporary folder that replaces PATH. Output is compared through
 * CapturedStdout, which must exist before the call that prints. One test goes through Controller
 * and its worker to check quitting.
 */
#include "app/controller.h"
#include "ble/fake/fake_ble_scanner.h"
#include "support/captured_stdout.h"
#include "support/manual_clock.h"
#include "system/process_command_runner.h"
#include "system/system_controller.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace korvane;
using korvane::test::CapturedStdout;

namespace {

// Answers every command with the next scripted result and writes down what
// was asked.
class ScriptedRunner final : public CommandRunner {
public:
    // Used up from the front, one per command. When the list is empty, run() returns a default
    // CommandResult, which the tests without a script rely on being a success.
    QList<CommandResult> results;
    QStringList commands;

    CommandResult run(const QString& program, const QStringList& arguments, int) override
    {
        // The bar keeps argument borders visible: "xdg-screensaver|lock" is a program and one
        // argument, while a space would hide whether the two had been merged.
        commands << (QStringList{program} + arguments).join(QLatin1Char('|'));
        return results.isEmpty() ? CommandResult{} : results.takeFirst();
    }
};

// The whole script after -e is one argument, spaces included. Control+Command+Q is the macOS
// shortcut for locking the screen.
const QString osascript_command = QStringLiteral(
    "osascript|-e|tell application \"System Events\" to keystroke \"q\" using {control down, command down}");

// A folder of stand-in lock commands, the only folder on PATH while it
// lives. Each command appends its name and arguments to a record file.
class FakeCommands {
public:
    // PATH is replaced rather than extended, so a missing fake is really missing and the machine's
    // own lock command cannot run instead. Script bodies must therefore name outside programs by
    // full path, as with /bin/sleep; echo, kill and wait are built into the shell.
    FakeCommands() : saved_path_(qgetenv("PATH"))
    {
        qputenv("PATH", dir_.path().toLocal8Bit());
    }
    // PATH belongs to the whole process, so it is put back here for the tests that follow, also
    // when a failed check leaves a test early.
    ~FakeCommands() { qputenv("PATH", saved_path_); }

    // `body` is shell code run after the call is recorded.
    void add(const QString& name, const QString& body)
    {
        QFile script(dir_.filePath(name));
        // A failed QVERIFY returns from add() only. The test is marked as failed, but its caller
        // carries on.
        QVERIFY(script.open(QIODevice::WriteOnly));
        // The call is recorded before the body runs, so a command that fails, hangs or kills
        // itself still counts as called. Appending keeps the order across commands. The
        // three-argument arg() fills all places in one pass, so a % in the path or body is not
        // taken for a placeholder.
        script.write(QStringLiteral("#!/bin/sh\necho \"%1 $*\" >> '%2'\n%3\n")
                         .arg(name, record_path(), body)
                         .toLocal8Bit());
        // Closing flushes the text and gives up write access before the script is started; Linux
        // can refuse to execute a file that is still open for writing.
        script.close();
        QVERIFY(script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    }

    QString path(const QString& name) const { return dir_.filePath(name); }

    QStringList calls() const
    {
        QFile record(record_path());
        // The record appears with the first call, so a file that cannot be opened here is read as
        // no calls.
        if (!record.open(QIODevice::ReadOnly))
            return {};
        return QString::fromLocal8Bit(record.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

private:
    QString record_path() const { return dir_.filePath(QStringLiteral("calls.log")); }

    // Declared before saved_path_ because members are built in this order: the folder exists when
    // the constructor body puts it on PATH. It is removed after the destructor body has restored
    // PATH.
    QTemporaryDir dir_;
    QByteArray saved_path_;
};

// Shell code that starts a long sleep in the background, writes its own pid
// and the sleep's to `pid_file`, and hangs.
QString hang_with_a_child(const QString& pid_file)
{
    // $$ is the shell and $! the sleep it started. They are separate processes, so killing only
    // the shell would leave the sleep running. The pids are written after the sleep starts, and
    // wait then keeps the shell alive for as long as the sleep.
    return QStringLiteral("/bin/sleep 60 &\necho \"$$ $!\" > '%1'\nwait").arg(pid_file);
}

QList<qint64> read_pids(const QString& pid_file)
{
    QFile file(pid_file);
    // Until the script has written its pids the list is empty, which lets a test poll this
    // function.
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QList<qint64> pids;
    const QByteArray text = file.readAll();
    // simplified() drops the final newline, so "120 121\n" gives 120 and 121. An empty file yields
    // one empty word, which converts to 0 and is skipped.
    for (const QByteArray& word : text.simplified().split(' '))
        if (const qint64 pid = word.toLongLong(); pid > 0)
            pids << pid;
    return pids;
}

// Whether a process still runs. A zombie has ended, and only waits for
// whoever adopted it to reap it.
bool alive(qint64 pid)
{
    // Linux describes a process here as "42 (sleep) S ...". When the process is gone, so is the
    // file.
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = stat.readAll();
    // The name in parentheses may itself contain spaces or a closing parenthesis, so the last one
    // is searched for. In "42 (sleep) S" it is at index 9, and the state letter follows two places
    // on, at 11.
    const qsizetype name_end = text.lastIndexOf(')');
    return name_end >= 0 && text.size() > name_end + 2 && text[name_end + 2] != 'Z';
}

bool any_alive(const QList<qint64>& pids)
{
    // False for an empty list, so callers first make sure that two pids were read; otherwise a
    // command that did not start would pass as ended.
    return std::any_of(pids.begin(), pids.end(), alive);
}

} // namespace

class TestLockSystem : public QObject {
    Q_OBJECT

private slots:
    void chooses_mechanism_by_os_name_data();
    void chooses_mechanism_by_os_name();
    void every_call_locks_again();
    void failing_commands_fall_back_data();
    void failing_commands_fall_back();
    void hanging_command_is_killed_at_the_bound();
    void hung_command_is_killed_with_what_it_started();
    void quitting_ends_a_running_lock_command();
    void macos_failure_is_reported();
    void system_error_text_stays_on_its_line_data();
    void system_error_text_stays_on_its_line();
    void runner_reports_how_commands_end_data();
    void runner_reports_how_commands_end();
};

void TestLockSystem::chooses_mechanism_by_os_name_data()
{
    // Only the exact names Windows and Darwin have a mechanism of their own. Other names,
    // including an empty one and different letter case, take the xdg-screensaver way.
    QTest::addColumn<QString>("os");
    QTest::addColumn<QStringList>("commands");
    QTest::addColumn<QStringList>("lines");

    const QStringList xdg{QStringLiteral("xdg-screensaver|lock")};
    const QStringList xdg_line{QStringLiteral("[System] Wykonano blokadę ekranu (Linux/xdg).")};
    // This build is not for Windows, so LockWorkStation cannot be reached.
    QTest::newRow("Windows") << "Windows" << QStringList{}
                             << QStringList{QStringLiteral("[ERROR] Błąd podczas blokowania Windows: "
                                                           "LockWorkStation jest dostępne tylko w wersji dla Windows")};
    QTest::newRow("Darwin") << "Darwin" << QStringList{osascript_command}
                            << QStringList{QStringLiteral("[System] Wykonano blokadę ekranu (macOS).")};
    QTest::newRow("Linux") << "Linux" << xdg << xdg_line;
    QTest::newRow("another system") << "FreeBSD" << xdg << xdg_line;
    QTest::newRow("empty name") << "" << xdg << xdg_line;
    QTest::newRow("names compare case-sensitively") << "windows" << xdg << xdg_line;
    QTest::newRow("darwin in lower case") << "darwin" << xdg << xdg_line;
}

void TestLockSystem::chooses_mechanism_by_os_name()
{
    QFETCH(QString, os);
    QFETCH(QStringList, commands);
    QFETCH(QStringList, lines);

    ScriptedRunner runner;
    CapturedStdout out;
    // The time limit is left out here and keeps its default. The lambda copies os, so it does not
    // depend on the fetched variable.
    lock_system({[os] { return os; }, runner});
    QCOMPARE(runner.commands, commands);
    QCOMPARE(out.lines(), lines);
}

void TestLockSystem::every_call_locks_again()
{
    ScriptedRunner runner;
    // Counts how often the system name is asked for. Two calls must ask twice, run two commands
    // and print two lines, so neither the name nor an earlier lock may be remembered.
    int asked = 0;
    CapturedStdout out;
    const LockEnvironment environment{[&asked] { ++asked; return QStringLiteral("Linux"); }, runner};
    lock_system(environment);
    lock_system(environment);
    QCOMPARE(asked, 2);
    QCOMPARE(runner.commands.size(), 2);
    QCOMPARE(out.lines().size(), 2);
}

void TestLockSystem::failing_commands_fall_back_data()
{
    // A null string creates no script, whereas an empty one would create a script that succeeds,
    // so the test asks isNull() and not isEmpty().
    QTest::addColumn<QString>("xdg_body");     // unset: no such command
    QTest::addColumn<QString>("loginctl_body"); // unset: no such command
    QTest::addColumn<QStringList>("calls");
    QTest::addColumn<QStringList>("lines");

    const QString xdg_error = QStringLiteral("[ERROR] Błąd podczas blokowania Linux/xdg: polecenie „xdg-screensaver lock” ");
    const QString loginctl_error =
        QStringLiteral("[ERROR] Błąd podczas blokowania Linux/loginctl: polecenie „loginctl lock-session” ");
    const QString loginctl_ok = QStringLiteral("[System] Wykonano blokadę ekranu (Linux/loginctl).");

    QTest::newRow("xdg-screensaver works: no fallback")
        << "exit 0" << "exit 0" << QStringList{QStringLiteral("xdg-screensaver lock")}
        << QStringList{QStringLiteral("[System] Wykonano blokadę ekranu (Linux/xdg).")};
    // Nothing is recorded for a command that could not start, so only the fallback shows up in the
    // calls although two lines are logged.
    QTest::newRow("xdg-screensaver missing")
        << QString() << "exit 0" << QStringList{QStringLiteral("loginctl lock-session")}
        << QStringList{xdg_error + QStringLiteral("nie dało się uruchomić"), loginctl_ok};
    QTest::newRow("xdg-screensaver fails")
        << "exit 3" << "exit 0" << QStringList{QStringLiteral("xdg-screensaver lock"), QStringLiteral("loginctl lock-session")}
        << QStringList{xdg_error + QStringLiteral("zakończyło się kodem 3"), loginctl_ok};
    // The shell kills itself, so it ends by a signal and has no exit code to report. The call was
    // recorded before that.
    QTest::newRow("xdg-screensaver killed by a signal")
        << "kill -9 $$" << "exit 0" << QStringList{QStringLiteral("xdg-screensaver lock"), QStringLiteral("loginctl lock-session")}
        << QStringList{xdg_error + QStringLiteral("zakończyło się awarią"), loginctl_ok};
    QTest::newRow("both fail")
        << "exit 1" << "exit 1" << QStringList{QStringLiteral("xdg-screensaver lock"), QStringLiteral("loginctl lock-session")}
        << QStringList{xdg_error + QStringLiteral("zakończyło się kodem 1"), loginctl_error + QStringLiteral("zakończyło się kodem 1")};
    // With both commands missing there are two error lines and no success line, and the record
    // file is not created at all.
    QTest::newRow("both missing") << QString() << QString() << QStringList{}
                                  << QStringList{xdg_error + QStringLiteral("nie dało się uruchomić"),
                                                 loginctl_error + QStringLiteral("nie dało się uruchomić")};
}

void TestLockSystem::failing_commands_fall_back()
{
    QFETCH(QString, xdg_body);
    QFETCH(QString, loginctl_body);
    QFETCH(QStringList, calls);
    QFETCH(QStringList, lines);

    FakeCommands fake;
    if (!xdg_body.isNull())
        fake.add(QStringLiteral("xdg-screensaver"), xdg_body);
    if (!loginctl_body.isNull())
        fake.add(QStringLiteral("loginctl"), loginctl_body);

    ProcessCommandRunner runner;
    CapturedStdout out;
    lock_system({[] { return QStringLiteral("Linux"); }, runner});
    QCOMPARE(fake.calls(), calls);
    const QStringList logged = out.lines();
    // The sizes must match before the loop, since it indexes logged by the length of lines. A
    // failed QCOMPARE leaves the test here.
    QCOMPARE(logged.size(), lines.size());
    // Error lines go on with the system's own words; only their start is fixed.
    for (int i = 0; i < lines.size(); ++i)
        QVERIFY2(logged[i].startsWith(lines[i]), qPrintable(logged[i]));
}

void TestLockSystem::hanging_command_is_killed_at_the_bound()
{
    FakeCommands fake;
    // exec turns the shell itself into the sleep, so there is a single process to kill. The next
    // test covers a command with a child.
    fake.add(QStringLiteral("xdg-screensaver"), QStringLiteral("exec /bin/sleep 30"));
    fake.add(QStringLiteral("loginctl"), QStringLiteral("exit 0"));

    ProcessCommandRunner runner;
    CapturedStdout out;
    QElapsedTimer timer;
    timer.start();
    // 300 is the limit in milliseconds and reappears in the log as 0.3 s. It applies to the
    // command that hangs; loginctl then runs as usual.
    lock_system({[] { return QStringLiteral("Linux"); }, runner, 300});
    // Leaves a slow machine ten times the limit, yet stays far below the 30 s the sleep would
    // take.
    QVERIFY2(timer.elapsed() < 3000, "the hanging command was not waited for");
    QCOMPARE(out.lines(),
             (QStringList{QStringLiteral("[ERROR] Błąd podczas blokowania Linux/xdg: polecenie „xdg-screensaver lock” "
                                         "nie zakończyło się w 0.3 s i zostało przerwane"),
                          QStringLiteral("[System] Wykonano blokadę ekranu (Linux/loginctl).")}));
    QCOMPARE(fake.calls(), (QStringList{QStringLiteral("xdg-screensaver lock"), QStringLiteral("loginctl lock-session")}));
}

void TestLockSystem::hung_command_is_killed_with_what_it_started()
{
    FakeCommands fake;
    const QString pid_file = fake.path(QStringLiteral("pids"));
    fake.add(QStringLiteral("hang"), hang_with_a_child(pid_file));

    ProcessCommandRunner runner;
    // The limit must leave the script time to write its pids before it is killed. With too short a
    // limit the file could be missing and the count below would fail.
    const CommandResult result = runner.run(fake.path(QStringLiteral("hang")), {}, 2000);
    QCOMPARE(int(result.outcome), int(CommandResult::Outcome::TimedOut));
    const QList<qint64> pids = read_pids(pid_file);
    QCOMPARE(pids.size(), 2);
    // The script and the sleep it left in the background both end.
    QTRY_VERIFY_WITH_TIMEOUT(!any_alive(pids), 10000);
}

void TestLockSystem::quitting_ends_a_running_lock_command()
{
    FakeCommands fake;
    const QString pid_file = fake.path(QStringLiteral("pids"));
    fake.add(QStringLiteral("xdg-screensaver"), hang_with_a_child(pid_file));
    fake.add(QStringLiteral("loginctl"), QStringLiteral("exit 0"));

    // Declared before the controller because the lock callback refers to it. Locals are destroyed
    // in reverse order, so the runner outlives the controller.
    ProcessCommandRunner runner;
    FakeBleScanner ble;
    test::ManualClock clock;
    GuiQueue queue;
    // A bound far beyond the test: only quitting can end the command.
    Controller controller(queue, {ble, clock, [&runner] {
                                      lock_system({[] { return QStringLiteral("Linux"); }, runner, 600'000});
                                  }});
    controller.worker().start();
    // The worker is waited for before any work is handed to it.
    QTRY_VERIFY(controller.worker().exists());

    CapturedStdout out;
    QVERIFY(controller.run_coroutine([&controller](WorkerLoop::Finished finished) {
        controller.on_lock_triggered(QStringLiteral("test"));
        finished();
    }));
    // Two pids prove that the command is running. Shutting down earlier could end the test before
    // there was anything to interrupt.
    QTRY_COMPARE_WITH_TIMEOUT(read_pids(pid_file).size(), 2, 10000);
    const QList<qint64> pids = read_pids(pid_file);

    // The callback makes the runner end its running command. Both waits of 10 s are shorter than
    // the 60 s sleep, so the processes cannot pass by ending on their own.
    QVERIFY(controller.shut_down([&runner] { runner.terminate_all(); }, 10000));
    QTRY_VERIFY_WITH_TIMEOUT(!any_alive(pids), 10000);
    // Quitting starts no fallback.
    QCOMPARE(fake.calls(), QStringList{QStringLiteral("xdg-screensaver lock")});
    QCOMPARE(out.lines(),
             (QStringList{QStringLiteral("[Core] Blokada natywna z powodu: test"),
                          QStringLiteral("[ERROR] Błąd podczas blokowania Linux/xdg: polecenie „xdg-screensaver lock” "
                                         "zostało przerwane, bo program kończy pracę")}));
}

void TestLockSystem::macos_failure_is_reported()
{
    ScriptedRunner runner;
    // An exit with code 1 and no system text, so the logged line stops after the code, without an
    // addition in parentheses.
    runner.results = {{CommandResult::Outcome::Exited, 1, {}}};
    CapturedStdout out;
    lock_system({[] { return QStringLiteral("Darwin"); }, runner});
    // No fallback on macOS, and no success line for a failed command.
    QCOMPARE(runner.commands, QStringList{osascript_command});
    QCOMPARE(out.lines(), QStringList{QStringLiteral(
                              "[ERROR] Błąd podczas blokowania macOS: polecenie „osascript -e tell application \"System "
                              "Events\" to keystroke \"q\" using {control down, command down}” zakończyło się kodem 1")});
}

void TestLockSystem::system_error_text_stays_on_its_line_data()
{
    QTest::addColumn<int>("outcome");
    QTest::addColumn<QString>("ending");

    using O = CommandResult::Outcome;
    // The outcome travels as an int and is cast back when the scripted result is built. The
    // system's text is expected in parentheses, with its newline and escape character spelled out.
    QTest::newRow("failed to start") << int(O::FailedToStart) << "nie dało się uruchomić (a\\nb\\x1b)";
    QTest::newRow("crashed") << int(O::Crashed) << "zakończyło się awarią (a\\nb\\x1b)";
}

void TestLockSystem::system_error_text_stays_on_its_line()
{
    QFETCH(int, outcome);
    QFETCH(QString, ending);

    ScriptedRunner runner;
    runner.results = {{CommandResult::Outcome(outcome), 0, QStringLiteral("a\nb\x1b")}};
    CapturedStdout out;
    // Darwin is used because it has no fallback: one failed command gives exactly one line.
    lock_system({[] { return QStringLiteral("Darwin"); }, runner});
    const QStringList lines = out.lines();
    // An unescaped newline in the error text would split the message and give two lines.
    QCOMPARE(lines.size(), 1);
    QVERIFY2(lines[0].endsWith(ending), qPrintable(lines[0]));
}

void TestLockSystem::runner_reports_how_commands_end_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("outcome");
    QTest::addColumn<int>("exit_code");

    using O = CommandResult::Outcome;
    QTest::newRow("success") << "/bin/sh" << QStringList{"-c", "exit 0"} << int(O::Exited) << 0;
    QTest::newRow("exit status") << "/bin/sh" << QStringList{"-c", "exit 7"} << int(O::Exited) << 7;
    // The exit code is 0 for outcomes other than Exited too, so the code alone says nothing about
    // success.
    QTest::newRow("missing program") << "/nonexistent/lock" << QStringList{} << int(O::FailedToStart) << 0;
    QTest::newRow("killed by a signal") << "/bin/sh" << QStringList{"-c", "kill -9 $$"} << int(O::Crashed) << 0;
    QTest::newRow("too slow") << "/bin/sleep" << QStringList{"30"} << int(O::TimedOut) << 0;
    // Arguments reach the program as they are: no shell reads them.
    QTest::newRow("no shell in between") << "/bin/sh" << QStringList{"-c", "test \"$0\" = '$(x); y'", "$(x); y"}
                                         << int(O::Exited) << 0;
}

void TestLockSystem::runner_reports_how_commands_end()
{
    QFETCH(QString, program);
    QFETCH(QStringList, arguments);
    QFETCH(int, outcome);
    QFETCH(int, exit_code);

    ProcessCommandRunner runner;
    // The same 300 ms limit holds for the quick rows, and only the 30 s sleep is meant to reach
    // it.
    const CommandResult result = runner.run(program, arguments, 300);
    QCOMPARE(int(result.outcome), outcome);
    QCOMPARE(result.exit_code, exit_code);
    // Success needs both a normal exit and code 0.
    QCOMPARE(result.succeeded(), outcome == int(CommandResult::Outcome::Exited) && exit_code == 0);
}

// Creates a QCoreApplication, so processes and waiting have an event loop, but no display is
// needed.
QTEST_GUILESS_MAIN(TestLockSystem)
#include "test_lock_system.moc"
