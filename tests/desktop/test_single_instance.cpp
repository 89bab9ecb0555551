/*
 * Runs several SingleInstance objects over one temporary directory, as if they were copies of the
 * program, and checks which of them may go on. The copy whose claim() returns true listens on a
 * socket beside its lock file; a later one gets false after asking the first, through that socket,
 * to show itself. Other tests leave stale or foreign locks, speak to the socket as a raw peer,
 * choose the private directory, and raise termination signals. The callbacks run from the event
 * loop of the test's thread, so a test has to process events before it can see a request arrive.
 */
#include "desktop/single_instance.h"
#include "support/captured_stdout.h"
#include "support/raw_local_peer.h"
#include "system/quit_signals.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QLockFile>
#include <QRegularExpression>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

using namespace korvane;
using korvane::test::CapturedStdout;
using korvane::test::RawLocalPeer;

namespace {

QString socket_path(const QTemporaryDir& dir)
{
    return dir.filePath(QStringLiteral("korvane.socket"));
}

QString lock_path(const QTemporaryDir& dir)
{
    return dir.filePath(QStringLiteral("korvane.lock"));
}

// Writes a lock file last modified `age_seconds` ago: 3600 makes it an hour old, 0 makes it new. A
// failed check returns from this function alone, so callers look at QTest::currentTestFailed()
// before they go on.
void write_lock(const QString& path, const QByteArray& content, qint64 age_seconds)
{
    QFile lock(path);
    QVERIFY(lock.open(QIODevice::WriteOnly));
    QCOMPARE(lock.write(content), content.size());
    // Flushed before the time is set: bytes still in the buffer would be written at close and
    // would make the file new again.
    QVERIFY(lock.flush());
    QVERIFY(lock.setFileTime(QDateTime::currentDateTime().addSecs(-age_seconds), QFileDevice::FileModificationTime));
}

// What QLockFile writes: the process, the program and the machine.
QByteArray lock_content(qint64 pid, const QString& host)
{
    // The last two values go in with one arg() call, so a percent sign in the program's name is
    // not taken for the host's place.
    return QStringLiteral("%1\n%2\n%3\n").arg(pid).arg(QCoreApplication::applicationName(), host).toUtf8();
}

// A later copy started now is shown by the one that runs.
void verify_later_copy_is_shown(const QTemporaryDir& dir, int& shown)
{
    // Counted from the present value, so the check works after earlier requests too. `shown` must
    // be the counter that the running copy's callback raises; QTRY_COMPARE processes events until
    // it has moved by one.
    const int before = shown;
    SingleInstance later(dir.path());
    QVERIFY(!later.claim([](const QByteArray&) {}));
    QTRY_COMPARE(shown, before + 1);
}

// Sets an environment variable, or unsets it for an empty value, for as long
// as it lives.
class Environment {
public:
    // The old state is read in the initializers, before the body changes it. Whether the variable
    // was set is kept apart from its value, because qgetenv() gives an empty array both for unset
    // and for set but empty.
    Environment(const char* name, const QByteArray& value) : name_(name), saved_(qgetenv(name)), was_set_(qEnvironmentVariableIsSet(name))
    {
        if (value.isEmpty())
            qunsetenv(name);
        else
            qputenv(name, value);
    }
    ~Environment()
    {
        if (was_set_)
            qputenv(name_, saved_);
        else
            qunsetenv(name_);
    }
    // A copy would put the old value back a second time, perhaps over a later change.
    Environment(const Environment&) = delete;
    Environment& operator=(const Environment&) = delete;

private:
    // The pointer is kept, not the text, so the name must outlive the object; the callers pass
    // string literals.
    const char* name_;
    QByteArray saved_;
    bool was_set_;
};

// What stands under a directory's name before the program looks at it.
enum class Place { absent, private_dir, open_to_others, other_owner, symlink_to_private, relative, file };
// Which directory the program should choose.
enum class Chosen { runtime, own, none };

// Builds `place` at `path`; a relative place is left to the caller. Giving a
// directory to another user takes root: the caller skips such rows first.
void make_place(const QString& path, Place place)
{
    const QByteArray name = QFile::encodeName(path);
    switch (place) {
    case Place::absent:
    case Place::relative: break;
    case Place::private_dir: QCOMPARE(::mkdir(name.constData(), 0700), 0); break;
    case Place::open_to_others:
        QCOMPARE(::mkdir(name.constData(), 0700), 0);
        // mkdir() takes the umask's bits away from its mode, so 0777 there could still come out
        // closed to others. chmod() sets the bits exactly.
        QCOMPARE(::chmod(name.constData(), 0777), 0);
        break;
    case Place::other_owner:
        QCOMPARE(::mkdir(name.constData(), 0700), 0);
        QCOMPARE(::chown(name.constData(), 65534, 65534), 0);
        break;
    case Place::symlink_to_private: {
        // The target is a private directory of this user's own, so the link itself is the one
        // thing wrong with the place.
        const QByteArray target = name + ".real";
        QCOMPARE(::mkdir(target.constData(), 0700), 0);
        QCOMPARE(::symlink(target.constData(), name.constData()), 0);
        break;
    }
    case Place::file: {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        break;
    }
    }
}

} // namespace

// Needed for the enums to be columns of test data, which travel as QVariant. The macro specializes
// a Qt template and so has to stand outside the namespace.
Q_DECLARE_METATYPE(Place)
Q_DECLARE_METATYPE(Chosen)

class TestSingleInstance : public QObject {
    Q_OBJECT

private slots:
    void second_copy_shows_the_first_and_ends();
    void lock_and_socket_of_a_dead_copy_are_taken_over();
    // Qt Test calls the slot ending in _data first, then the slot without that ending once for
    // each row it added.
    void unconfirmed_lock_is_taken_over_data();
    void unconfirmed_lock_is_taken_over();
    void lock_of_a_possible_owner_is_kept_data();
    void lock_of_a_possible_owner_is_kept();
    void peer_requests_data();
    void peer_requests();
    void later_copy_passes_its_activation_token_data();
    void later_copy_passes_its_activation_token();
    void socket_is_for_this_user_alone();
    void later_copy_gives_up_on_a_copy_that_does_not_accept();
    void peer_sending_without_a_newline_is_cut_off();
    void peers_beyond_the_cap_and_idle_ones_are_dropped();
    void directory_is_private_data();
    void directory_is_private();
    void termination_signals_quit_like_the_tray_data();
    void termination_signals_quit_like_the_tray();
};

void TestSingleInstance::second_copy_shows_the_first_and_ends()
{
    QTemporaryDir dir;
    int shown = 0;
    // Stays alive to the end of the test: it has to hold its claim while the later copies try
    // theirs.
    SingleInstance first(dir.path());
    QVERIFY(first.claim([&shown](const QByteArray&) { ++shown; }));

    SingleInstance second(dir.path());
    // QFAIL returns from the lambda alone, but it marks the test as failed, which is enough here.
    QVERIFY(!second.claim([](const QByteArray&) { QFAIL("a later copy never listens"); }));
    // Waited for before the third copy starts, so that the step from 1 to 2 can be put down to the
    // third.
    QTRY_COMPARE(shown, 1);

    SingleInstance third(dir.path());
    QVERIFY(!third.claim([](const QByteArray&) {}));
    QTRY_COMPARE(shown, 2);
}

void TestSingleInstance::lock_and_socket_of_a_dead_copy_are_taken_over()
{
    QTemporaryDir dir;
    // What a crashed copy leaves: a lock naming a process that is gone, and
    // a socket file nobody listens on.
    {
        QFile lock(dir.filePath(QStringLiteral("korvane.lock")));
        QVERIFY(lock.open(QIODevice::WriteOnly));
        // Linux gives out no process id this high. The lock is fresh, unlike the hour-old ones of
        // unconfirmed_lock_is_taken_over(), so a dead process on this machine has to be enough for
        // a takeover, whatever the file's age.
        lock.write(QStringLiteral("999999999\nkorvane\n%1\n").arg(QSysInfo::machineHostName()).toUtf8());
        // An empty ordinary file takes the socket's name. It must not keep claim() from listening
        // there, which the later copy's request proves.
        QFile socket(dir.filePath(QStringLiteral("korvane.socket")));
        QVERIFY(socket.open(QIODevice::WriteOnly));
    }
    int shown = 0;
    SingleInstance copy(dir.path());
    QVERIFY(copy.claim([&shown](const QByteArray&) { ++shown; }));

    SingleInstance later(dir.path());
    QVERIFY(!later.claim([](const QByteArray&) {}));
    QTRY_COMPARE(shown, 1);
}

void TestSingleInstance::unconfirmed_lock_is_taken_over_data()
{
    QTest::addColumn<QByteArray>("content"); // unset: a dangling symlink
    QTest::addColumn<QString>("line");

    const QString host = QSysInfo::machineHostName();
    // The test's own process id, sure to be running while the row is tried.
    const qint64 live = QCoreApplication::applicationPid();
    const QString stale = QStringLiteral("[Core] Przejmuję porzucony plik blokady.");
    QTest::newRow("empty, as a crash or a full disk leaves it") << QByteArray("") << stale;
    QTest::newRow("garbage") << QByteArray("garbage\n") << stale;
    // The length is given because the first byte is zero: without it the array would end there and
    // the row would repeat the empty one.
    QTest::newRow("binary noise") << QByteArray("\x00\xff\x01\n\x7f\x00", 6) << stale;
    QTest::newRow("pid zero") << lock_content(0, host) << stale;
    QTest::newRow("negative pid") << lock_content(-1, host) << stale;
    // 1 << 40 is 1099511627776, which does not fit in 32 bits; cut down to them it would read as
    // 0.
    QTest::newRow("pid beyond any process") << lock_content(qint64(1) << 40, host) << stale;
    // The process id is alive here, so the host name alone must make the difference: an id says
    // nothing about processes on another machine.
    QTest::newRow("a live pid, but of another machine") << lock_content(live, QStringLiteral("elsewhere")) << stale;
    QTest::newRow("dangling symlink")
        << QByteArray() << QStringLiteral("[Core] Usunięto plik blokady, który nie był zwykłym plikiem.");
}

void TestSingleInstance::unconfirmed_lock_is_taken_over()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, line);

    QTemporaryDir dir;
    // Null and empty differ here. The first row carries QByteArray(""), which is empty but not
    // null, and gets a file of no bytes; QByteArray() is null and gets the symlink. The files are
    // made an hour old, since a new empty lock counts as that of a copy just starting.
    if (content.isNull())
        QCOMPARE(::symlink("nowhere", QFile::encodeName(lock_path(dir)).constData()), 0);
    else
        write_lock(lock_path(dir), content, 3600);
    if (QTest::currentTestFailed())
        return;

    int shown = 0;
    SingleInstance copy(dir.path());
    {
        // Captures the claim alone; the block ends before the later copy below can add lines of
        // its own.
        CapturedStdout out;
        QVERIFY(copy.claim([&shown](const QByteArray&) { ++shown; }));
        // The whole output is compared, so a second message would fail the row as much as a wrong
        // one.
        QCOMPARE(out.lines(), QStringList{line});
    }
    verify_later_copy_is_shown(dir, shown);
}

void TestSingleInstance::lock_of_a_possible_owner_is_kept_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<qint64>("age_seconds");
    QTest::addColumn<bool>("held");

    // Names the test's own process, which runs but listens on no socket in this directory: an
    // owner that is alive and silent.
    const QByteArray live = lock_content(QCoreApplication::applicationPid(), QSysInfo::machineHostName());
    QTest::newRow("a live owner that does not answer") << live << qint64(3600) << false;
    // The same content is taken over in unconfirmed_lock_is_taken_over(); the flock() held on the
    // file is what keeps it here.
    QTest::newRow("held locked, content unreadable") << QByteArray("garbage") << qint64(3600) << true;
    // Differs from the empty lock that is taken over by its age alone, 0 seconds against 3600: its
    // maker may not have written its id yet.
    QTest::newRow("just created by a copy starting too") << QByteArray("") << qint64(0) << false;
}

void TestSingleInstance::lock_of_a_possible_owner_is_kept()
{
    QFETCH(QByteArray, content);
    QFETCH(qint64, age_seconds);
    QFETCH(bool, held);

    QTemporaryDir dir;
    write_lock(lock_path(dir), content, age_seconds);
    if (QTest::currentTestFailed())
        return;
    // Opened in all rows but locked just where `held` is set. A flock() belongs to the open file,
    // not to the process, so it stands against another opening of the file even within this
    // program.
    const int holder = ::open(QFile::encodeName(lock_path(dir)).constData(), O_RDONLY | O_CLOEXEC);
    QVERIFY(holder >= 0);
    // Closing the descriptor also gives up the lock, on whichever line the test returns.
    const auto close_holder = qScopeGuard([holder] { ::close(holder); });
    if (held)
        QCOMPARE(::flock(holder, LOCK_EX | LOCK_NB), 0);

    SingleInstance copy(dir.path());
    CapturedStdout out;
    QVERIFY(!copy.claim([](const QByteArray&) {}));
    QCOMPARE(out.lines(), QStringList{QStringLiteral("[Core] Korvane już działa, ale nie odpowiada.")});
    QFile lock(lock_path(dir));
    QVERIFY(lock.open(QIODevice::ReadOnly));
    // A refused claim must leave the owner's lock as it was, byte for byte.
    QCOMPARE(lock.readAll(), content);
}

void TestSingleInstance::peer_requests_data()
{
    QTest::addColumn<QList<QByteArray>>("chunks");
    QTest::addColumn<int>("shown");
    QTest::addColumn<QByteArray>("token");

    // Exactly at the limit. The row after the one that uses it adds a single byte and must be
    // refused.
    const QByteArray longest(max_activation_token_bytes, 'k');
    QTest::newRow("whole") << QList<QByteArray>{"deiconify\n"} << 1 << QByteArray();
    QTest::newRow("in pieces") << QList<QByteArray>{"dei", "coni", "fy\n"} << 1 << QByteArray();
    QTest::newRow("with a token") << QList<QByteArray>{"deiconify kwin-1_a.b:c/d+e=\n"} << 1
                                  << QByteArray("kwin-1_a.b:c/d+e=");
    QTest::newRow("with the longest token") << QList<QByteArray>{"deiconify " + longest + "\n"} << 1 << longest;
    QTest::newRow("a token too long") << QList<QByteArray>{"deiconify " + longest + "k\n"} << 0 << QByteArray();
    QTest::newRow("a token with a space") << QList<QByteArray>{"deiconify a b\n"} << 0 << QByteArray();
    // The space promises a token, so this is refused although the bare word is accepted.
    QTest::newRow("an empty token") << QList<QByteArray>{"deiconify \n"} << 0 << QByteArray();
    QTest::newRow("a token with a control") << QList<QByteArray>{"deiconify a\x1b[2J\n"} << 0 << QByteArray();
    // One letter of two bytes in UTF-8, both above the ASCII range.
    QTest::newRow("a token beyond ASCII") << QList<QByteArray>{"deiconify \xc5\xbc\n"} << 0 << QByteArray();
    QTest::newRow("a tab for the space") << QList<QByteArray>{"deiconify\tnow\n"} << 0 << QByteArray();
    QTest::newRow("another line") << QList<QByteArray>{"hello\n"} << 0 << QByteArray();
    QTest::newRow("the word run on") << QList<QByteArray>{"deiconifynow\n"} << 0 << QByteArray();
    // The one row that does not end in a newline: the test does not wait for the copy to close the
    // connection but ends the peer itself.
    QTest::newRow("the request without its end") << QList<QByteArray>{"deiconify"} << 0 << QByteArray();
    QTest::newRow("an empty line") << QList<QByteArray>{"\n"} << 0 << QByteArray();
}

// Each peer is closed after its line, whether it asked properly or not; a
// peer that ends before its line is closed unheard.
void TestSingleInstance::peer_requests()
{
    QFETCH(QList<QByteArray>, chunks);
    QFETCH(int, shown);
    QFETCH(QByteArray, token);

    QTemporaryDir dir;
    // Declared before `first`, as `tokens` is, so that both outlive the object whose callback
    // refers to them.
    int seen = 0;
    QByteArrayList tokens;
    SingleInstance first(dir.path());
    QVERIFY(first.claim([&seen, &tokens](const QByteArray& received) {
        ++seen;
        tokens << received;
    }));
    {
        RawLocalPeer peer(socket_path(dir));
        QVERIFY(peer.connected());
        for (const QByteArray& chunk : chunks) {
            QCOMPARE(peer.offer(chunk), qint64(chunk.size()));
            // Each piece on its own read.
            QCoreApplication::processEvents();
        }
        // Without a newline the copy may still be waiting for the rest, so a close from its side
        // is not expected yet; the peer goes at the end of this block.
        if (chunks.last().endsWith('\n'))
            QTRY_VERIFY_WITH_TIMEOUT(peer.closed_by_server(), 10000);
    }
    QTRY_COMPARE(seen, shown);
    // A refused request leaves `tokens` empty, and first() must not be called on an empty list.
    if (shown != 0)
        QCOMPARE(tokens.first(), token);
    // Whatever the peer did, the next copy still gets through.
    verify_later_copy_is_shown(dir, seen);
    if (QTest::currentTestFailed())
        return;
    // Where `shown` is 0 the wait above passes at once, before a wrong request need have been
    // handled. One that was counted late turns up here, as 2 instead of 1.
    QCOMPARE(seen, shown + 1);
}

// A later copy passes on the token its launcher gave it, and only one that
// can travel; the first copy gets exactly that.
void TestSingleInstance::later_copy_passes_its_activation_token_data()
{
    QTest::addColumn<QByteArray>("environment");
    QTest::addColumn<QByteArray>("received");

    QTest::newRow("none") << QByteArray() << QByteArray();
    QTest::newRow("the launcher's") << QByteArray("gnome-shell/Korvane/1234-5-host_TIME42")
                                    << QByteArray("gnome-shell/Korvane/1234-5-host_TIME42");
    // The token is dropped, not the request: the first copy is still asked to show itself and
    // receives an empty token.
    QTest::newRow("one that cannot travel") << QByteArray("two words") << QByteArray();
}

void TestSingleInstance::later_copy_passes_its_activation_token()
{
    QFETCH(QByteArray, environment);
    QFETCH(QByteArray, received);

    QTemporaryDir dir;
    QByteArrayList tokens;
    SingleInstance first(dir.path());
    QVERIFY(first.claim([&tokens](const QByteArray& token) { tokens << token; }));
    {
        // Has to live through claim(), which is where the later copy reads it. For the "none" row
        // the empty value unsets the variable, so a token given to the test run itself cannot slip
        // in.
        const Environment launcher("XDG_ACTIVATION_TOKEN", environment);
        SingleInstance later(dir.path());
        QVERIFY(!later.claim([](const QByteArray&) { QFAIL("a later copy never listens"); }));
    }
    QTRY_COMPARE(tokens.size(), 1);
    QCOMPARE(tokens.first(), received);
}

void TestSingleInstance::socket_is_for_this_user_alone()
{
    QTemporaryDir dir;
    SingleInstance first(dir.path());
    QVERIFY(first.claim([](const QByteArray&) {}));
    struct stat entry {};
    // lstat() looks at the entry itself, so a symlink to a socket would not pass for one.
    QCOMPARE(::lstat(QFile::encodeName(socket_path(dir)).constData(), &entry), 0);
    QVERIFY(S_ISSOCK(entry.st_mode));
    // 077 picks the bits of the group and of others: a mode of 0700 gives 0, one of 0755 gives 055
    // and fails.
    QCOMPARE(entry.st_mode & 077, mode_t(0));
    QCOMPARE(entry.st_uid, ::geteuid());
}

// A first copy that holds its lock and its socket but has stopped
// accepting: once its queue is full, a later copy's connect could wait for
// it for ever. The later copy gives up after its hand-over time instead.
void TestSingleInstance::later_copy_gives_up_on_a_copy_that_does_not_accept()
{
    QTemporaryDir dir;
    // Writes a real lock with this process as its live owner, so the later copy cannot take it
    // over and has to try the socket.
    QLockFile held(lock_path(dir));
    QVERIFY(held.tryLock(0));
    const int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    QVERIFY(listening >= 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray name = QFile::encodeName(socket_path(dir));
    std::memcpy(address.sun_path, name.constData(), static_cast<size_t>(name.size()));
    QCOMPARE(::bind(listening, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    // The smallest queue that can be asked for. The kernel may still let some connections in, so
    // the loop below fills it by trying.
    QCOMPARE(::listen(listening, 0), 0);
    // Keeps the peers connected to the end of the test; a peer that went away could free its place
    // in the queue.
    std::vector<std::unique_ptr<RawLocalPeer>> queued;
    // The bound ends the loop should connections keep being let in; reaching 64 means that the
    // queue never filled and the test would prove nothing.
    while (queued.size() < 64) {
        auto peer = std::make_unique<RawLocalPeer>(socket_path(dir));
        if (!peer->connected())
            break;
        queued.push_back(std::move(peer));
    }
    QVERIFY2(queued.size() < 64, "the queue never filled");

    CapturedStdout out;
    // -1 while claim() is still at work, then 1 if it got the claim or 0 if not. Atomic because
    // one thread writes it while the other polls it.
    std::atomic<int> first = -1;
    // On a thread of its own, so that a claim() that hangs is noticed by the wait below instead of
    // hanging the test.
    std::thread later([&dir, &first] {
        SingleInstance copy(dir.path());
        first = copy.claim([](const QByteArray&) {}) ? 1 : 0;
    });
    const bool answered = QTest::qWaitFor([&first] { return first.load() != -1; }, 20000);
    // Closing the socket releases a connect that waits, so that the thread ends.
    ::close(listening);
    later.join();
    // Checked after join(), not before: QVERIFY2 returns on failure, and destroying a thread that
    // has not been joined ends the whole program.
    QVERIFY2(answered, "the later copy waited for the stuck one");
    QCOMPARE(first.load(), 0);
    QVERIFY(out.lines().contains(QStringLiteral("[Core] Korvane już działa, ale nie odpowiada.")));
}

void TestSingleInstance::peer_sending_without_a_newline_is_cut_off()
{
    QTemporaryDir dir;
    int shown = 0;
    SingleInstance first(dir.path());
    QVERIFY(first.claim([&shown](const QByteArray&) { ++shown; }));

    // Offered without end: a copy that reads it all would take every byte.
    RawLocalPeer peer(socket_path(dir));
    QVERIFY(peer.connected());
    const QByteArray chunk(64 * 1024, 'x');
    // 32 MiB, or 512 chunks, bounds the loop together with the deadline. Either of them ending it
    // means that the copy did not close the connection, and the next check fails.
    constexpr qint64 plenty = 32 * 1024 * 1024;
    qint64 taken = 0;
    const QDeadlineTimer deadline(15000);
    while (!peer.closed_by_server() && taken < plenty && !deadline.hasExpired()) {
        // A negative result, when nothing could be sent, must not lower the sum.
        taken += std::max<qint64>(peer.offer(chunk), 0);
        // The copy reads and closes on this same thread, so without this it would get no turn
        // while the loop runs.
        QCoreApplication::processEvents();
    }
    QVERIFY2(peer.closed_by_server(), qPrintable(QStringLiteral("still connected after %1 bytes").arg(taken)));
    // The kernel's socket buffers, not the copy, hold what was taken.
    QVERIFY2(taken < 4 * 1024 * 1024, qPrintable(QStringLiteral("%1 bytes taken").arg(taken)));
    QCOMPARE(shown, 0);
    verify_later_copy_is_shown(dir, shown);
}

void TestSingleInstance::peers_beyond_the_cap_and_idle_ones_are_dropped()
{
    QTemporaryDir dir;
    int shown = 0;
    SingleInstance first(dir.path());
    QVERIFY(first.claim([&shown](const QByteArray&) { ++shown; }));

    // Idle peers fill every place; one more, though it asks properly, is
    // closed unheard.
    std::vector<std::unique_ptr<RawLocalPeer>> idle;
    for (int i = 0; i < SingleInstance::max_peers; ++i) {
        idle.push_back(std::make_unique<RawLocalPeer>(socket_path(dir)));
        QVERIFY(idle.back()->connected());
    }
    RawLocalPeer extra(socket_path(dir));
    // Connected in spite of the cap: the kernel completes the connection before the copy accepts
    // it and can turn it away.
    QVERIFY(extra.connected());
    // Nine letters and the newline make the 10 bytes of a proper request, so it is the lack of a
    // place that leaves it unheard.
    QCOMPARE(extra.offer("deiconify\n"), qint64(10));
    QTRY_VERIFY_WITH_TIMEOUT(extra.closed_by_server(), 10000);
    QCOMPARE(shown, 0);

    // The idle ones are dropped after a while, and a later copy gets through.
    const auto all_dropped = [&idle] {
        return std::all_of(idle.begin(), idle.end(), [](const auto& peer) { return peer->closed_by_server(); });
    };
    // Waits for all of them, not just the first, as their closes need not be seen in the same turn
    // of the event loop.
    QTRY_VERIFY_WITH_TIMEOUT(all_dropped(), 15000);
    verify_later_copy_is_shown(dir, shown);
}

void TestSingleInstance::directory_is_private_data()
{
    QTest::addColumn<Place>("runtime"); // what XDG_RUNTIME_DIR names; absent: unset
    QTest::addColumn<Place>("own");     // korvane-<uid> in the temporary directory
    QTest::addColumn<Chosen>("chosen");
    QTest::addColumn<QStringList>("line_starts");

    const QStringList quiet;
    // Beginnings only, because what follows depends on the directory tried.
    const QStringList skipped{QStringLiteral("[Core] Pomijam XDG_RUNTIME_DIR: ")};
    const QStringList refused{QStringLiteral("[ERROR] Brak prywatnego katalogu na blokadę jednej kopii (")};
    QTest::newRow("private runtime directory") << Place::private_dir << Place::absent << Chosen::runtime << quiet;
    QTest::newRow("none set: own one made") << Place::absent << Place::absent << Chosen::own << quiet;
    QTest::newRow("none set: own one there") << Place::absent << Place::private_dir << Chosen::own << quiet;
    QTest::newRow("runtime open to others") << Place::open_to_others << Place::absent << Chosen::own << skipped;
    QTest::newRow("runtime of another user") << Place::other_owner << Place::absent << Chosen::own << skipped;
    QTest::newRow("runtime a symlink") << Place::symlink_to_private << Place::absent << Chosen::own << skipped;
    QTest::newRow("runtime relative") << Place::relative << Place::absent << Chosen::own << skipped;
    QTest::newRow("own of another user") << Place::absent << Place::other_owner << Chosen::none << refused;
    QTest::newRow("own open to others") << Place::absent << Place::open_to_others << Chosen::none << refused;
    QTest::newRow("own a symlink") << Place::absent << Place::symlink_to_private << Chosen::none << refused;
    QTest::newRow("own a file") << Place::absent << Place::file << Chosen::none << refused;
    // Both lines are expected, in the order of the attempts: the runtime directory is passed over
    // first, then the own one is refused too.
    QTest::newRow("both of another user") << Place::other_owner << Place::other_owner << Chosen::none << skipped + refused;
}

void TestSingleInstance::directory_is_private()
{
    QFETCH(Place, runtime);
    QFETCH(Place, own);
    QFETCH(Chosen, chosen);
    QFETCH(QStringList, line_starts);

    // Only root can give a directory to another user. The suite runs as
    // root (scripts/test.sh); elsewhere these rows fail rather than pass
    // having checked nothing.
    if (runtime == Place::other_owner || own == Place::other_owner)
        QVERIFY2(::geteuid() == 0, "a directory of another user can only be made as root: run the suite as root");
    // Nothing on standard error either, such as QStandardPaths' complaints.
    QTest::failOnWarning(QRegularExpression(QStringLiteral(".")));
    QTemporaryDir temporary;
    const QString runtime_path = temporary.filePath(QStringLiteral("run"));
    // Must be the very name that default_directory() builds from the user id, or the prepared
    // place would not be the one it looks at.
    const QString own_path = temporary.filePath(QStringLiteral("korvane-%1").arg(::geteuid()));
    make_place(runtime_path, runtime);
    make_place(own_path, own);
    if (QTest::currentTestFailed())
        return;
    QByteArray runtime_value;
    // "run" is the last part of `runtime_path`, given without its directory. For an absent place
    // the value stays empty, which makes Environment unset the variable.
    if (runtime == Place::relative)
        runtime_value = "run";
    else if (runtime != Place::absent)
        runtime_value = QFile::encodeName(runtime_path);
    const Environment xdg("XDG_RUNTIME_DIR", runtime_value);
    // Moves Qt's temporary directory into the test's own, so the real one is neither read nor
    // changed.
    const Environment tmpdir("TMPDIR", QFile::encodeName(temporary.path()));

    CapturedStdout out;
    const QString directory = SingleInstance::default_directory();
    const QStringList lines = out.lines();
    // Compared first because a mismatch returns here, which keeps the index below within
    // `line_starts`.
    QCOMPARE(lines.size(), line_starts.size());
    for (int i = 0; i < lines.size(); ++i)
        QVERIFY2(lines[i].startsWith(line_starts[i]), qPrintable(lines[i]));
    switch (chosen) {
    case Chosen::runtime: QCOMPARE(directory, runtime_path); break;
    case Chosen::none: QCOMPARE(directory, QString()); break;
    // Holds both for a directory just made and for one found there: a real directory, not a link,
    // owned by this user and with a mode of exactly 0700.
    case Chosen::own: {
        QCOMPARE(directory, own_path);
        struct stat made {};
        QCOMPARE(::lstat(QFile::encodeName(own_path).constData(), &made), 0);
        QVERIFY(S_ISDIR(made.st_mode));
        QCOMPARE(made.st_uid, ::geteuid());
        QCOMPARE(made.st_mode & 0777, mode_t(0700));
        break;
    }
    }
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

    // Static because the test runs once for each row in one process: the signals are set up a
    // single time, and the callback, which stays installed between rows, needs a counter that
    // outlives the call.
    static bool installed = false;
    static int quits = 0;
    if (!installed) {
        install_quit_signals([] { ++quits; });
        installed = true;
    }
    const int before = quits;
    // raise() returns after the handler has run on this thread, so the count standing still right
    // afterwards shows that the callback was not called from within the handler.
    std::raise(signal);
    // Handled on this thread's event loop, not inside the signal handler.
    QCOMPARE(quits, before);
    QTRY_COMPARE(quits, before + 1);
}

// Makes a QCoreApplication, which needs no display; the tests take their event loop and the
// program's name in the lock files from it.
QTEST_GUILESS_MAIN(TestSingleInstance)
#include "test_single_instance.moc"
