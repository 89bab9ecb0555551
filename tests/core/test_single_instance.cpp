/*
 * Checks that one copy of the program owns a folder and that later copies make it show itself and
 * then give up. claim() returns true for the owner, which then listens on a socket beside its lock
 * file, and false for the others. Several SingleInstance objects in this one process play the
 * copies, so the owner answers only while the event loop runs, and the tests wait for its callback
 * to count up. Prepared lock files and raw peers cover leftovers and misbehaving clients. The
 * final test checks termination signals separately.
 */
#include "app/single_instance.h"
#include "support/captured_stdout.h"
#include "support/raw_local_peer.h"
#include "system/quit_signals.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <memory>
#include <vector>

using namespace korvane;
using korvane::test::CapturedStdout;
using korvane::test::RawLocalPeer;

namespace {

QString socket_path(const QTemporaryDir& dir)
{
    // This name and the one in lock_path must match what SingleInstance uses, or the prepared
    // files and raw peers would miss it.
    return dir.filePath(QStringLiteral("korvane.socket"));
}

QString lock_path(const QTemporaryDir& dir)
{
    return dir.filePath(QStringLiteral("korvane.lock"));
}

void write_lock(const QString& path, const QByteArray& content, qint64 age_seconds)
{
    QFile lock(path);
    QVERIFY(lock.open(QIODevice::WriteOnly));
    QCOMPARE(lock.write(content), content.size());
    // Flushed before the time is set, because a write that reached the file later would make it
    // look new again.
    QVERIFY(lock.flush());
    QVERIFY(lock.setFileTime(QDateTime::currentDateTime().addSecs(-age_seconds), QFileDevice::FileModificationTime));
}

// What QLockFile writes: the process, the program and the machine.
QByteArray lock_content(qint64 pid, const QString& host)
{
    // The pid goes first, then the application name and the host, one per line. The host matters
    // because a pid means something only on its own machine.
    return QStringLiteral("%1\n%2\n%3\n").arg(pid).arg(QCoreApplication::applicationName(), host).toUtf8();
}

// A later copy started now is shown by the one that runs.
void verify_later_copy_is_shown(const QTemporaryDir& dir, int& shown)
{
    // Counted from the present value, so the helper works however often the owner was shown
    // before. The counter must be the one that the owner's callback increments.
    const int before = shown;
    SingleInstance later(dir.path());
    QVERIFY(!later.claim([] {}));
    QTRY_COMPARE(shown, before + 1);
}

} // namespace

class TestSingleInstance : public QObject {
    Q_OBJECT

private slots:
    void second_copy_shows_the_first_and_ends();
    void lock_and_socket_of_a_dead_copy_are_taken_over();
    void unconfirmed_lock_is_taken_over_data();
    void unconfirmed_lock_is_taken_over();
    void lock_of_a_possible_owner_is_kept_data();
    void lock_of_a_possible_owner_is_kept();
    void peer_sending_without_a_newline_is_cut_off();
    void peers_beyond_the_cap_and_idle_ones_are_dropped();
    void termination_signals_quit_like_the_tray_data();
    void termination_signals_quit_like_the_tray();
};

void TestSingleInstance::second_copy_shows_the_first_and_ends()
{
    QTemporaryDir dir;
    int shown = 0;
    SingleInstance first(dir.path());
    QVERIFY(first.claim([&shown] { ++shown; }));

    SingleInstance second(dir.path());
    // The callback belongs to whoever owns the folder, so a copy that fails to claim must not have
    // its own called.
    QVERIFY(!second.claim([] { QFAIL("a later copy never listens"); }));
    QTRY_COMPARE(shown, 1);

    SingleInstance third(dir.path());
    QVERIFY(!third.claim([] {}));
    QTRY_COMPARE(shown, 2);
}

void TestSingleInstance::lock_and_socket_of_a_dead_copy_are_taken_over()
{
    QTemporaryDir dir;
    // What a crashed copy leaves: a lock naming a process that is gone, and
    // a socket file nobody listens on.
    {
        // Both files are closed at the end of this block, so their content is on disk before
        // claim() looks at them.
        QFile lock(dir.filePath(QStringLiteral("korvane.lock")));
        QVERIFY(lock.open(QIODevice::WriteOnly));
        // The pid is above the highest that Linux hands out, so no running process can have it.
        // The host is this machine, so the pid can be checked here.
        lock.write(QStringLiteral("999999999\nkorvane\n%1\n").arg(QSysInfo::machineHostName()).toUtf8());
        QFile socket(dir.filePath(QStringLiteral("korvane.socket")));
        QVERIFY(socket.open(QIODevice::WriteOnly));
    }
    int shown = 0;
    SingleInstance copy(dir.path());
    QVERIFY(copy.claim([&shown] { ++shown; }));

    SingleInstance later(dir.path());
    QVERIFY(!later.claim([] {}));
    QTRY_COMPARE(shown, 1);
}

void TestSingleInstance::unconfirmed_lock_is_taken_over_data()
{
    // A null array stands for the symlink, while QByteArray("") is empty but not null and writes
    // an empty file.
    QTest::addColumn<QByteArray>("content"); // unset: a dangling symlink
    QTest::addColumn<QString>("line");

    const QString host = QSysInfo::machineHostName();
    // The test's own pid is certain to be running.
    const qint64 live = QCoreApplication::applicationPid();
    const QString stale = QStringLiteral("[Core] Przejmuję porzucony plik blokady.");
    QTest::newRow("empty, as a crash or a full disk leaves it") << QByteArray("") << stale;
    QTest::newRow("garbage") << QByteArray("garbage\n") << stale;
    // The length is given because the data starts with a zero byte; without it the array would end
    // there and repeat the empty row.
    QTest::newRow("binary noise") << QByteArray("\x00\xff\x01\n\x7f\x00", 6) << stale;
    QTest::newRow("pid zero") << lock_content(0, host) << stale;
    QTest::newRow("negative pid") << lock_content(-1, host) << stale;
    // 2^40 does not fit a 32-bit pid, and cutting it down to 32 bits would leave 0.
    QTest::newRow("pid beyond any process") << lock_content(qint64(1) << 40, host) << stale;
    QTest::newRow("a live pid, but of another machine") << lock_content(live, QStringLiteral("elsewhere")) << stale;
    QTest::newRow("dangling symlink")
        << QByteArray() << QStringLiteral("[Core] Usunięto plik blokady, który nie był zwykłym plikiem.");
}

void TestSingleInstance::unconfirmed_lock_is_taken_over()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, line);

    QTemporaryDir dir;
    // Written locks are dated an hour back so that they do not look like one a starting copy has
    // just created.
    if (content.isNull())
        QCOMPARE(::symlink("nowhere", QFile::encodeName(lock_path(dir)).constData()), 0);
    else
        write_lock(lock_path(dir), content, 3600);

    int shown = 0;
    SingleInstance copy(dir.path());
    {
        // The capture ends with this block, so it holds only what the takeover prints and not the
        // later copy's output.
        CapturedStdout out;
        QVERIFY(copy.claim([&shown] { ++shown; }));
        QCOMPARE(out.lines(), QStringList{line});
    }
    verify_later_copy_is_shown(dir, shown);
}

void TestSingleInstance::lock_of_a_possible_owner_is_kept_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<qint64>("age_seconds");
    QTest::addColumn<bool>("held");

    const QByteArray live = lock_content(QCoreApplication::applicationPid(), QSysInfo::machineHostName());
    // The pid is alive but nobody listens on the socket, so the request goes unanswered. Age does
    // not matter while the owner runs.
    QTest::newRow("a live owner that does not answer") << live << qint64(3600) << false;
    QTest::newRow("held locked, content unreadable") << QByteArray("garbage") << qint64(3600) << true;
    // A new empty file may belong to a copy that has created it but not yet written its pid. The
    // same content an hour old is taken over in the test above.
    QTest::newRow("just created by a copy starting too") << QByteArray("") << qint64(0) << false;
}

void TestSingleInstance::lock_of_a_possible_owner_is_kept()
{
    QFETCH(QByteArray, content);
    QFETCH(qint64, age_seconds);
    QFETCH(bool, held);

    QTemporaryDir dir;
    write_lock(lock_path(dir), content, age_seconds);
    // A flock belongs to this opening of the file, so it also conflicts with another opening in
    // the same process. That lets the test play the other copy.
    const int holder = ::open(QFile::encodeName(lock_path(dir)).constData(), O_RDONLY | O_CLOEXEC);
    QVERIFY(holder >= 0);
    // Failed checks return early, so the guard closes the descriptor on those paths too, which
    // also releases the lock.
    const auto close_holder = qScopeGuard([holder] { ::close(holder); });
    if (held)
        QCOMPARE(::flock(holder, LOCK_EX | LOCK_NB), 0);

    SingleInstance copy(dir.path());
    CapturedStdout out;
    QVERIFY(!copy.claim([] {}));
    QCOMPARE(out.lines(), QStringList{QStringLiteral("[Core] Korvane już działa, ale nie odpowiada.")});
    QFile lock(lock_path(dir));
    QVERIFY(lock.open(QIODevice::ReadOnly));
    // Unchanged content shows that the refused copy did not write its own pid into the lock.
    QCOMPARE(lock.readAll(), content);
}

void TestSingleInstance::peer_sending_without_a_newline_is_cut_off()
{
    QTemporaryDir dir;
    int shown = 0;
    SingleInstance first(dir.path());
    QVERIFY(first.claim([&shown] { ++shown; }));

    // Offered without end: a copy that reads it all would take every byte.
    RawLocalPeer peer(socket_path(dir));
    QVERIFY(peer.connected());
    const QByteArray chunk(64 * 1024, 'x');
    constexpr qint64 plenty = 32 * 1024 * 1024;
    qint64 taken = 0;
    const QDeadlineTimer deadline(15000);
    // Stops when the peer is cut off, after 32 MiB, or after 15 s, so a copy that keeps reading or
    // stalls cannot hang the test.
    while (!peer.closed_by_server() && taken < plenty && !deadline.hasExpired()) {
        // A negative result counts as nothing taken, so it cannot lower the total.
        taken += std::max<qint64>(peer.offer(chunk), 0);
        // Both ends live on this thread: the owner reads and closes only while events are
        // processed.
        QCoreApplication::processEvents();
    }
    QVERIFY2(peer.closed_by_server(), qPrintable(QStringLiteral("still connected after %1 bytes").arg(taken)));
    // The kernel's socket buffers, not the copy, hold what was taken.
    QVERIFY2(taken < 4 * 1024 * 1024, qPrintable(QStringLiteral("%1 bytes taken").arg(taken)));
    // Without a newline there is no complete request, however many bytes arrive.
    QCOMPARE(shown, 0);
    verify_later_copy_is_shown(dir, shown);
}

void TestSingleInstance::peers_beyond_the_cap_and_idle_ones_are_dropped()
{
    QTemporaryDir dir;
    int shown = 0;
    SingleInstance first(dir.path());
    QVERIFY(first.claim([&shown] { ++shown; }));

    // Idle peers fill every place; one more, though it asks properly, is
    // closed unheard.
    std::vector<std::unique_ptr<RawLocalPeer>> idle;
    for (int i = 0; i < SingleInstance::max_peers; ++i) {
        idle.push_back(std::make_unique<RawLocalPeer>(socket_path(dir)));
        QVERIFY(idle.back()->connected());
    }
    RawLocalPeer extra(socket_path(dir));
    QVERIFY(extra.connected());
    // The request is nine letters and a newline, ten bytes, so it was sent whole and only the cap
    // can be the reason it has no effect.
    QCOMPARE(extra.offer("deiconify\n"), qint64(10));
    QTRY_VERIFY_WITH_TIMEOUT(extra.closed_by_server(), 10000);
    QCOMPARE(shown, 0);

    // The idle ones are dropped after a while, and a later copy gets through.
    const auto all_dropped = [&idle] {
        return std::all_of(idle.begin(), idle.end(), [](const auto& peer) { return peer->closed_by_server(); });
    };
    // The idle peers stay open on this side, so closing has to come from the owner.
    QTRY_VERIFY_WITH_TIMEOUT(all_dropped(), 15000);
    verify_later_copy_is_shown(dir, shown);
}

void TestSingleInstance::termination_signals_quit_like_the_tray_data()
{
    QTest::addColumn<int>("signal");
    QTest::newRow("SIGTERM") << SIGTERM;
    QTest::newRow("SIGINT") << SIGINT;
}

void TestSingleInstance::termination_signals_quit_like_the_tray()
{
    QFETCH(int, signal);

    // Signal handlers belong to the process and this slot runs once per row, so the handler is
    // installed once and the count carries over. It must be in place before raise(), or the
    // signal's default action would end the test program.
    static bool installed = false;
    static int quits = 0;
    if (!installed) {
        install_quit_signals([] { ++quits; });
        installed = true;
    }
    const int before = quits;
    // raise() returns only after the handler has run, so the next check sees its direct effect.
    std::raise(signal);
    // Handled on this thread's event loop, not inside the signal handler.
    QCOMPARE(quits, before);
    QTRY_COMPARE(quits, before + 1);
}

QTEST_GUILESS_MAIN(TestSingleInstance)
#include "test_single_instance.moc"
