/*
 * Runs shell commands through QProcessCommandRunner and checks the CommandResult that comes back
 * through the event loop, and feeds OutputTail and CommandResult::describe() directly, without a
 * process. In the runner tests start() returns a handle that has to stay in scope,
 * QTRY_VERIFY_WITH_TIMEOUT spins the loop until the callback has filled an optional, and the
 * result is then compared. Tests about process groups learn a child's pid from a file the shell
 * writes and watch that child in /proc. Memory use is read from /proc/self as well, so Linux is
 * needed.
 */
#include "system/output_tail.h"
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

#include <cstdio>
#include <optional>

#include <sys/stat.h>
#include <unistd.h>

using namespace korvane;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool built_with_address_sanitizer = true;
#else
constexpr bool built_with_address_sanitizer = false;
#endif

namespace {

// Whether a process is gone: no longer there, or only a zombie that its new
// parent has not reaped yet.
bool process_gone(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray text = stat.readAll();
    // The command name stands in parentheses and may hold spaces or brackets itself, so the state
    // is looked for after the last one. In "42 (sleep) Z 1" the last bracket is at index 9 and the
    // state at 11.
    const qsizetype end = text.lastIndexOf(')');
    // A process that ends between open and read leaves the text empty, which counts as gone too.
    return end < 0 || text.mid(end + 2, 1) == "Z";
}

// A shell that leaves a child in its group, writes the child's pid down and
// then waits for ever.
QStringList group_with_child(const QString& pid_file)
{
    // $! is the pid of the background sleep, and wait keeps the shell there as its parent. The
    // path stands in single quotes, so it must not contain one. A child that a failed test leaves
    // behind ends by itself after 30 s.
    return {QStringLiteral("-c"), QStringLiteral("/bin/sleep 30 & echo $! > '%1'; wait").arg(pid_file)};
}

// Gives 0 while the file is missing, empty or not a number. The shell's redirection creates the
// file before echo fills it, so callers poll until the value is above 0.
qint64 read_pid(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    return file.readAll().trimmed().toLongLong();
}

// Sends our own standard error to a temporary file while it lives, so that
// a test can measure what reached it.
class CapturedStderr {
public:
    // Works on the descriptor, not on the stream, so child processes that inherit descriptor 2 are
    // captured as well. Members are initialised in declaration order, which saves the old
    // descriptor before the body replaces it.
    CapturedStderr() : saved_fd_(::dup(STDERR_FILENO)), file_(std::tmpfile())
    {
        std::fflush(stderr);
        ::dup2(::fileno(file_), STDERR_FILENO);
    }
    ~CapturedStderr()
    {
        std::fflush(stderr);
        ::dup2(saved_fd_, STDERR_FILENO);
        ::close(saved_fd_);
        std::fclose(file_);
    }
    CapturedStderr(const CapturedStderr&) = delete;
    CapturedStderr& operator=(const CapturedStderr&) = delete;

    qint64 size() const
    {
        std::fflush(stderr);
        struct stat st {};
        return ::fstat(::fileno(file_), &st) == 0 ? qint64(st.st_size) : -1;
    }

private:
    int saved_fd_;
    std::FILE* file_;
};

// A field of /proc/self/status in kB, such as "VmRSS" or "VmHWM".
qint64 memory_kb(const QByteArray& field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith(field + ':'))
            return line.mid(field.size() + 1).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

// Makes the peak resident size start again from the present one.
bool reset_peak_memory()
{
    QFile clear_refs(QStringLiteral("/proc/self/clear_refs"));
    return clear_refs.open(QIODevice::WriteOnly) && clear_refs.write("5") == 1;
}

} // namespace

// Qt Test runs the private slots in this order, and calls a slot ending in _data first to fill the
// rows of the test it is named after.
class TestAsyncCommandRunner : public QObject {
    Q_OBJECT

private slots:
    void reports_how_commands_end_data();
    void reports_how_commands_end();
    void chatty_command_stays_bounded_data();
    void chatty_command_stays_bounded();
    void loop_runs_while_a_command_hangs();
    void timeout_kills_the_whole_group();
    void dropping_the_handle_kills_the_group_and_the_answer();
    void quitting_ends_running_commands_and_starts_none();
    void system_error_text_stays_on_its_line_data();
    void system_error_text_stays_on_its_line();
    void error_output_keeps_its_tail_data();
    void error_output_keeps_its_tail();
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
    // $$ is the shell's own pid. Death by a signal is Crashed, and the exit code is then expected
    // to be 0, not the signal's number.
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
    // The handle must be kept, since dropping it kills the command and its answer. All rows share
    // the bound of 300 ms, which only the sleep is meant to reach.
    const auto running = runner.start(program, arguments, 300, CommandOutput::keep_start, [&](const CommandResult& r) {
        result = r;
        ++answers;
    });
    // Never before the caller holds the handle.
    QCOMPARE(answers, 0);
    QTRY_VERIFY_WITH_TIMEOUT(result.has_value(), 10000);
    QCOMPARE(int(result->outcome), outcome);
    QCOMPARE(result->exit_code, exit_code);
    // "locked " takes 7 bytes of the kept start, so in the long row output_limit - 7 of the 100000
    // x's are expected after it.
    QCOMPARE(result->output, output);
    QCOMPARE(answers, 1);
}

void TestAsyncCommandRunner::chatty_command_stays_bounded_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<int>("timeout_ms");
    QTest::addColumn<int>("outcome");
    QTest::addColumn<int>("exit_code");

    // `bytes` on standard output, then as many on standard error, then last
    // words that would end a log line and steer a terminal.
    const auto chatty = [](const char* bytes, const char* then) {
        // Both places of %1 take the same count. The line "błąd" with its newline is 7 bytes in
        // UTF-8, so 50000000 bytes are 7142857 whole lines and a lone b, and the newline at the
        // start of printf's text ends that torn line. It is head closing the pipe that stops yes.
        return QStringLiteral("yes 'wyjście' | head -c %1; yes 'błąd' | head -c %1 >&2; "
                              "printf '\\nostatnie\\nsłowa\\033[2J\\n' >&2; %2")
            .arg(QLatin1String(bytes), QLatin1String(then));
    };
    using O = CommandResult::Outcome;
    QTest::newRow("50 MB each, success") << chatty("50000000", "exit 0") << 120000 << int(O::Exited) << 0;
    QTest::newRow("50 MB each, exit status") << chatty("50000000", "exit 3") << 120000 << int(O::Exited) << 3;
    // Less, so that the last words come long before the bound.
    QTest::newRow("1 MB each, too slow") << chatty("1000000", "exec sleep 60") << 5000 << int(O::TimedOut) << 0;
}

void TestAsyncCommandRunner::chatty_command_stays_bounded()
{
    QFETCH(QString, script);
    QFETCH(int, timeout_ms);
    QFETCH(int, outcome);
    QFETCH(int, exit_code);

    // Peak memory is counted for the whole process, so without the reset an earlier test's peak
    // would be taken for this command's growth.
    QVERIFY(reset_peak_memory());
    const qint64 rss_before_kb = memory_kb("VmRSS");
    std::optional<CommandResult> result;
    qint64 stderr_bytes = 0;
    {
        // Declared before the runner and so destroyed after it: what the runner prints while it
        // goes still lands in the file. The destructor also restores standard error when a failing
        // check returns early.
        CapturedStderr captured;
        QProcessCommandRunner runner;
        const auto running = runner.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), script}, timeout_ms,
                                          CommandOutput::discard, [&](const CommandResult& r) { result = r; });
        QTRY_VERIFY_WITH_TIMEOUT(result.has_value(), 180000);
        stderr_bytes = captured.size();
    }
    const qint64 growth_kb = memory_kb("VmHWM") - rss_before_kb;
    qInfo("stderr passed through: %lld bytes, peak memory growth: %lld kB", stderr_bytes, growth_kb);

    QCOMPARE(int(result->outcome), outcome);
    QCOMPARE(result->exit_code, exit_code);
    // Nothing of the 100 MB reached our own error stream or stayed in memory.
    QVERIFY2(stderr_bytes >= 0 && stderr_bytes < 4096, qPrintable(QString::number(stderr_bytes)));
    // AddressSanitizer holds freed memory back in its quarantine, so there
    // the peak measures the allocator, not what the runner keeps.
    if (!built_with_address_sanitizer)
        QVERIFY2(growth_kb < 16 * 1024, qPrintable(QString::number(growth_kb)));
    if (result->succeeded())
        return;
    // The failure shows how the error stream ended, on one line, escaped.
    const QString failure = result->describe(timeout_ms);
    // The … shows that the start was cut off. The newlines and the escape byte appear as backslash
    // sequences, and the last newline of the printf text is gone, since trailing white space is
    // trimmed.
    QVERIFY2(failure.contains(QStringLiteral("„…")) && failure.contains(QStringLiteral("błąd\\nbłąd\\n")) &&
                 failure.endsWith(QStringLiteral("\\nostatnie\\nsłowa\\x1b[2J”")),
             qPrintable(failure.right(200)));
    QVERIFY2(failure.size() < 4 * 4096 + 200, qPrintable(QString::number(failure.size())));
    QVERIFY(!failure.contains(QLatin1Char('\n')));
}

void TestAsyncCommandRunner::loop_runs_while_a_command_hangs()
{
    QProcessCommandRunner runner;
    QTimer ticker;
    int ticks = 0;
    connect(&ticker, &QTimer::timeout, this, [&] { ++ticks; });
    // In the 1000 ms that the command may take, a free loop gives about 20 ticks, while a blocked
    // one would give hardly any. Asking for 10 leaves room for a busy machine.
    ticker.start(50);
    std::optional<CommandResult> result;
    QElapsedTimer elapsed;
    elapsed.start();
    const auto running = runner.start(QStringLiteral("/bin/sleep"), {QStringLiteral("30")}, 1000, CommandOutput::discard,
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
    const auto running = runner.start(QStringLiteral("/bin/sh"), group_with_child(pid_file), 1000, CommandOutput::discard,
                                      [&](const CommandResult& r) { result = r; });
    QTRY_VERIFY_WITH_TIMEOUT(read_pid(pid_file) > 0, 5000);
    const qint64 child = read_pid(pid_file);
    // Shows that the child was alive at first; otherwise the check at the end would also pass for
    // a child that never ran.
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
        auto running = runner.start(QStringLiteral("/bin/sh"), group_with_child(pid_file), 60000, CommandOutput::discard,
                                    [&](const CommandResult&) { ++answers; });
        QTRY_VERIFY_WITH_TIMEOUT(read_pid(pid_file) > 0, 5000);
        child = read_pid(pid_file);
        // The runner itself is still alive here, so it is the handle's end alone that kills the
        // group.
        running.reset();
        QTRY_VERIFY_WITH_TIMEOUT(process_gone(child), 5000);
    }
    // The wait for the child kept the loop turning, so an unwanted answer had the chance to arrive
    // before this count.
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
    const auto running = runner.start(QStringLiteral("/bin/sh"), group_with_child(pid_file), 600000, CommandOutput::discard,
                                      [&](const CommandResult& r) { result = r; });
    QTRY_VERIFY_WITH_TIMEOUT(read_pid(pid_file) > 0, 10000);
    const qint64 child = read_pid(pid_file);

    // Quitting happens on another thread than the one the runner lives on.
    QThread* quitter = QThread::create([&groups] { groups.terminate_all(); });
    quitter->start();
    // This wait blocks the runner's thread without handling events, so terminate_all() has to
    // finish without help from that loop. The thread object may be deleted only once it has ended,
    // which a successful wait proves.
    QVERIFY(quitter->wait(10000));
    delete quitter;

    QTRY_VERIFY_WITH_TIMEOUT(result.has_value(), 10000);
    QCOMPARE(result->outcome, CommandResult::Outcome::Cancelled);
    QTRY_VERIFY_WITH_TIMEOUT(process_gone(child), 10000);

    // Nothing starts once quitting has begun.
    const QString marker = dir.filePath(QStringLiteral("started"));
    // A refused start still answers, with Cancelled, and the missing marker file shows that the
    // shell never ran.
    std::optional<CommandResult> late;
    const auto too_late = runner.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("touch '%1'").arg(marker)},
                                       10000, CommandOutput::discard, [&](const CommandResult& r) { late = r; });
    QTRY_VERIFY_WITH_TIMEOUT(late.has_value(), 10000);
    QCOMPARE(late->outcome, CommandResult::Outcome::Cancelled);
    QVERIFY(!QFile::exists(marker));
}

void TestAsyncCommandRunner::system_error_text_stays_on_its_line_data()
{
    QTest::addColumn<int>("outcome");
    QTest::addColumn<QString>("error_output");
    QTest::addColumn<QString>("expected");

    using O = CommandResult::Outcome;
    QTest::newRow("failed to start") << int(O::FailedToStart) << "" << "nie dało się uruchomić (a\\nb\\x1b)";
    QTest::newRow("crashed") << int(O::Crashed) << "" << "zakończyło się awarią (a\\nb\\x1b)";
    QTest::newRow("crashed, with error output")
        << int(O::Crashed) << "c\td" << "zakończyło się awarią (a\\nb\\x1b); wyjście błędów: „c\\td”";
    // The leading … is printable and stays, while U+202E, which would turn the reading direction,
    // is escaped by its code point.
    QTest::newRow("exit status, with error output")
        << int(O::Exited) << "…e\r\nf\u202e" << "zakończyło się kodem 2; wyjście błędów: „…e\\r\\nf\\u202e”";
    QTest::newRow("too slow, with error output") << int(O::TimedOut) << "g\x7f"
                                                 << "nie zakończyło się w 5.0 s i zostało przerwane; wyjście błędów: "
                                                    "„g\\x7f”";
}

void TestAsyncCommandRunner::system_error_text_stays_on_its_line()
{
    QFETCH(int, outcome);
    QFETCH(QString, error_output);
    QFETCH(QString, expected);
    // Exit code 2 and the system error text are the same in all rows. The code shows only in the
    // row for an exit status, and the system error text only in the rows for a failed start and a
    // crash.
    const CommandResult result{CommandResult::Outcome(outcome), 2, QStringLiteral("a\nb\x1b"), error_output, {}};
    QCOMPARE(result.describe(5000), expected);
}

void TestAsyncCommandRunner::error_output_keeps_its_tail_data()
{
    QTest::addColumn<QList<QByteArray>>("pieces");
    QTest::addColumn<int>("limit");
    QTest::addColumn<QString>("expected");

    QTest::newRow("nothing") << QList<QByteArray>{} << 8 << "";
    QTest::newRow("within the limit") << QList<QByteArray>{"błąd\n", "\n \n"} << 64 << "błąd";
    QTest::newRow("just the limit") << QList<QByteArray>{"0123", "4567"} << 8 << "01234567";
    // Ten bytes against a limit of 8: the first two go, and … takes their place without counting
    // towards the limit.
    QTest::newRow("one piece beyond it") << QList<QByteArray>{"0123456789"} << 8 << "…23456789";
    QTest::newRow("many pieces beyond it") << QList<QByteArray>{"0123", "4567", "89"} << 8 << "…23456789";
    // "ż" loses its first byte to the cut, so its second goes too.
    QTest::newRow("cut inside a character") << QList<QByteArray>{"xżółw"} << 6 << "…ółw";
    // The last two bytes are both newlines, so trimming leaves nothing, and then no … is shown
    // either.
    QTest::newRow("only white space kept") << QList<QByteArray>{"abc", "\n\n"} << 2 << "";
}

void TestAsyncCommandRunner::error_output_keeps_its_tail()
{
    QFETCH(QList<QByteArray>, pieces);
    // Counts bytes, not characters. "xżółw" is 8 bytes in UTF-8, so a limit of 6 starts at the
    // second byte of ż; that byte is dropped, and the 5 bytes of "ółw" remain.
    QFETCH(int, limit);
    QFETCH(QString, expected);
    OutputTail tail(limit);
    for (const QByteArray& piece : pieces)
        tail.append(piece);
    QCOMPARE(tail.text(), expected);
}

QTEST_GUILESS_MAIN(TestAsyncCommandRunner)
#include "test_async_command_runner.moc"
