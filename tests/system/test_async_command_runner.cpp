#include "system/process_groups.h"
#include "system/qprocess_command_runner.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <optional>

using namespace korvane;

namespace {

// Whether a process is gone: no longer there, or only a zombie that its new
// parent has not reaped yet.
bool process_gone(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray text = stat.readAll();
    const qsizetype end = text.lastIndexOf(')');
    return end < 0 || text.mid(end + 2, 1) == "Z";
}

// A shell that leaves a child in its group, writes the child's pid down and
// then waits for ever.
QStringList group_with_child(const QString& pid_file)
{
    return {QStringLiteral("-c"), QStringLiteral("/bin/sleep 30 & echo $! > '%1'; wait").arg(pid_file)};
}

qint64 read_pid(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    return file.readAll().trimmed().toLongLong();
}

} // namespace

class TestAsyncCommandRunner : public QObject {
    Q_OBJECT

private slots:
    void reports_how_commands_end_data();
    void reports_how_commands_end();
    void loop_runs_while_a_command_hangs();
    void timeout_kills_the_whole_group();
    void dropping_the_handle_kills_the_group_and_the_answer();
    void quitting_ends_running_commands_and_starts_none();
    void system_error_text_stays_on_its_line_data();
    void system_error_text_stays_on_its_line();
};

void TestAsyncCommandRunner::reports_how_commands_end_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("outcome");
    QTest::addColumn<int>("exit_code");
    QTest::addColumn<QByteArray>("output");

    using O = CommandResult::Outcome;
    QTest::newRow("success") << "/bin/sh" << QStringList{"-c", "exit 0"} << int(O::Exited) << 0 << QByteArray();
    QTest::newRow("exit status") << "/bin/sh" << QStringList{"-c", "echo out; exit 7"} << int(O::Exited) << 7
                                 << QByteArray("out\n");
    QTest::newRow("missing program") << "/nonexistent/lock" << QStringList{} << int(O::FailedToStart) << 0
                                     << QByteArray();
    QTest::newRow("killed by a signal") << "/bin/sh" << QStringList{"-c", "kill -9 $$"} << int(O::Crashed) << 0
                                        << QByteArray();
    QTest::newRow("too slow") << "/bin/sleep" << QStringList{"30"} << int(O::TimedOut) << 0 << QByteArray();
    // Arguments reach the program as they are: no shell reads them.
    QTest::newRow("no shell in between") << "/bin/sh" << QStringList{"-c", "test \"$0\" = '$(x); y'", "$(x); y"}
                                         << int(O::Exited) << 0 << QByteArray();
    // Only the start of a long output is kept; the rest is read and dropped,
    // so the command is not held up by a full pipe.
    QTest::newRow("a long output") << "/bin/sh"
                                   << QStringList{"-c", "printf 'locked '; head -c 100000 /dev/zero | tr '\\0' x"}
                                   << int(O::Exited) << 0
                                   << QByteArray("locked ") + QByteArray(CommandResult::output_limit - 7, 'x');
}

void TestAsyncCommandRunner::reports_how_commands_end()
{
    QFETCH(QString, program);
    QFETCH(QStringList, arguments);
    QFETCH(int, outcome);
    QFETCH(int, exit_code);
    QFETCH(QByteArray, output);

    QProcessCommandRunner runner;
    std::optional<CommandResult> result;
    int answers = 0;
    const auto running = runner.start(program, arguments, 300, [&](const CommandResult& r) {
        result = r;
        ++answers;
    });
    // Never before the caller holds the handle.
    QCOMPARE(answers, 0);
    QTRY_VERIFY_WITH_TIMEOUT(result.has_value(), 10000);
    QCOMPARE(int(result->outcome), outcome);
    QCOMPARE(result->exit_code, exit_code);
    QCOMPARE(result->output, output);
    QCOMPARE(answers, 1);
}

void TestAsyncCommandRunner::loop_runs_while_a_command_hangs()
{
    QProcessCommandRunner runner;
    QTimer ticker;
    int ticks = 0;
    connect(&ticker, &QTimer::timeout, this, [&] { ++ticks; });
    ticker.start(50);
    std::optional<CommandResult> result;
    QElapsedTimer elapsed;
    elapsed.start();
    const auto running = runner.start(QStringLiteral("/bin/sleep"), {QStringLiteral("30")}, 1000,
                                      [&](const CommandResult& r) { result = r; });
    QTRY_VERIFY_WITH_TIMEOUT(result.has_value(), 10000);
    QCOMPARE(result->outcome, CommandResult::Outcome::TimedOut);
    // The loop went on while the command hung, and the bound held.
    QVERIFY2(ticks >= 10, qPrintable(QString::number(ticks)));
    QVERIFY2(elapsed.elapsed() < 5000, qPrintable(QString::number(elapsed.elapsed())));
}

void TestAsyncCommandRunner::timeout_kills_the_whole_group()
{
    QTemporaryDir dir;
    const QString pid_file = dir.filePath(QStringLiteral("child.pid"));
    QProcessCommandRunner runner;
    std::optional<CommandResult> result;
    const auto running = runner.start(QStringLiteral("/bin/sh"), group_with_child(pid_file), 1000,
                                      [&](const CommandResult& r) { result = r; });
    QTRY_VERIFY_WITH_TIMEOUT(read_pid(pid_file) > 0, 5000);
    const qint64 child = read_pid(pid_file);
    QVERIFY(!process_gone(child));
    QTRY_VERIFY_WITH_TIMEOUT(result.has_value(), 10000);
    QCOMPARE(result->outcome, CommandResult::Outcome::TimedOut);
    // What the command started went with it.
    QTRY_VERIFY_WITH_TIMEOUT(process_gone(child), 5000);
}

void TestAsyncCommandRunner::dropping_the_handle_kills_the_group_and_the_answer()
{
    QTemporaryDir dir;
    const QString pid_file = dir.filePath(QStringLiteral("child.pid"));
    int answers = 0;
    qint64 child = 0;
    {
        QProcessCommandRunner runner;
        auto running = runner.start(QStringLiteral("/bin/sh"), group_with_child(pid_file), 60000,
                                    [&](const CommandResult&) { ++answers; });
        QTRY_VERIFY_WITH_TIMEOUT(read_pid(pid_file) > 0, 5000);
        child = read_pid(pid_file);
        running.reset();
        QTRY_VERIFY_WITH_TIMEOUT(process_gone(child), 5000);
    }
    QCOMPARE(answers, 0);
}

void TestAsyncCommandRunner::quitting_ends_running_commands_and_starts_none()
{
    QTemporaryDir dir;
    const QString pid_file = dir.filePath(QStringLiteral("child.pid"));
    ProcessGroups groups;
    QProcessCommandRunner runner(&groups);
    std::optional<CommandResult> result;
    // A bound far beyond the test: only quitting can end the command.
    const auto running = runner.start(QStringLiteral("/bin/sh"), group_with_child(pid_file), 600000,
                                      [&](const CommandResult& r) { result = r; });
    QTRY_VERIFY_WITH_TIMEOUT(read_pid(pid_file) > 0, 10000);
    const qint64 child = read_pid(pid_file);

    // Quitting happens on another thread than the one the runner lives on.
    QThread* quitter = QThread::create([&groups] { groups.terminate_all(); });
    quitter->start();
    QVERIFY(quitter->wait(10000));
    delete quitter;

    QTRY_VERIFY_WITH_TIMEOUT(result.has_value(), 10000);
    QCOMPARE(result->outcome, CommandResult::Outcome::Cancelled);
    QTRY_VERIFY_WITH_TIMEOUT(process_gone(child), 10000);

    // Nothing starts once quitting has begun.
    const QString marker = dir.filePath(QStringLiteral("started"));
    std::optional<CommandResult> late;
    const auto too_late = runner.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("touch '%1'").arg(marker)},
                                       10000, [&](const CommandResult& r) { late = r; });
    QTRY_VERIFY_WITH_TIMEOUT(late.has_value(), 10000);
    QCOMPARE(late->outcome, CommandResult::Outcome::Cancelled);
    QVERIFY(!QFile::exists(marker));
}

void TestAsyncCommandRunner::system_error_text_stays_on_its_line_data()
{
    QTest::addColumn<int>("outcome");
    QTest::addColumn<QString>("expected");

    using O = CommandResult::Outcome;
    QTest::newRow("failed to start") << int(O::FailedToStart) << "nie dało się uruchomić (a\\nb\\x1b)";
    QTest::newRow("crashed") << int(O::Crashed) << "zakończyło się awarią (a\\nb\\x1b)";
}

void TestAsyncCommandRunner::system_error_text_stays_on_its_line()
{
    QFETCH(int, outcome);
    QFETCH(QString, expected);
    const CommandResult result{CommandResult::Outcome(outcome), 0, QStringLiteral("a\nb\x1b"), {}};
    QCOMPARE(result.describe(5000), expected);
}

QTEST_GUILESS_MAIN(TestAsyncCommandRunner)
#include "test_async_command_runner.moc"
