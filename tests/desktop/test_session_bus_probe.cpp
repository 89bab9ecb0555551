// The probe that asks the session bus before Qt exists: a real bus, nothing
// there, peers that close, refuse or answer only half of the greeting, and a
// bus that says nothing at all; whether it counts as answering, and that a
// silent one costs no more than the bound.
#include "desktop/session_bus_probe.h"
#include "support/dbus_mock_template.h"
#include "support/patience.h"
#include "support/stalled_bus.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <cstring>
#include <memory>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace korvane;
using namespace korvane::test;

namespace {

// How long the probe may wait in the rows: long enough for a real bus on a
// busy machine to answer, short enough for the silent rows.
constexpr int answer_ms = 1500;

enum class Peer { real_bus, nobody, closes, refuses, greets_only, silent, silent_after_nobody, unreachable_kind };

// A bus that takes one connection and plays one part: it reads the first
// line of the greeting, says `reply` (if anything), then closes the
// connection or keeps it open, silent, until it ends.
class ScriptedPeer {
public:
    ScriptedPeer(const QString& path, QByteArray reply, bool close_after)
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray name = QFile::encodeName(path);
        std::memcpy(address.sun_path, name.constData(), static_cast<size_t>(name.size()));
        listening_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::bind(listening_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listening_, 4) != 0 || ::pipe2(stop_, O_CLOEXEC) != 0)
            return;
        ok_ = true;
        thread_ = std::thread([this, reply = std::move(reply), close_after] { play(reply, close_after); });
    }
    ~ScriptedPeer()
    {
        if (thread_.joinable()) {
            const char byte = 0;
            (void)!::write(stop_[1], &byte, 1);
            thread_.join();
        }
        for (const int fd : {listening_, stop_[0], stop_[1]})
            if (fd >= 0)
                ::close(fd);
    }
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    bool ok() const { return ok_; }

private:
    // Waits for `fd` or the end, whichever comes first; whether `fd` came.
    bool wait_for(int fd) const
    {
        pollfd entries[] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        return ::poll(entries, 2, patience_ms) > 0 && entries[1].revents == 0;
    }

    void play(const QByteArray& reply, bool close_after) const
    {
        if (!wait_for(listening_))
            return;
        const int peer = ::accept4(listening_, nullptr, nullptr, SOCK_CLOEXEC);
        QByteArray heard;
        while (!heard.contains("\r\n") && wait_for(peer)) {
            char chunk[256];
            const ssize_t n = ::recv(peer, chunk, sizeof chunk, 0);
            if (n <= 0)
                break;
            heard.append(chunk, n);
        }
        if (!reply.isEmpty())
            (void)!::send(peer, reply.constData(), static_cast<size_t>(reply.size()), MSG_NOSIGNAL);
        if (!close_after) {
            pollfd entry{stop_[0], POLLIN, 0};
            ::poll(&entry, 1, patience_ms);
        }
        ::close(peer);
    }

    int listening_ = -1;
    int stop_[2] = {-1, -1};
    bool ok_ = false;
    std::thread thread_;
};

} // namespace

Q_DECLARE_METATYPE(Peer)

class TestSessionBusProbe : public QObject {
    Q_OBJECT

private slots:
    void tells_a_silent_bus_from_one_that_can_be_asked_data();
    void tells_a_silent_bus_from_one_that_can_be_asked();
};

void TestSessionBusProbe::tells_a_silent_bus_from_one_that_can_be_asked_data()
{
    QTest::addColumn<Peer>("peer");
    QTest::addColumn<bool>("answers");

    QTest::newRow("a real bus answers the call") << Peer::real_bus << true;
    // Qt's own connection fails as fast in these: nothing to wait for.
    QTest::newRow("nothing listens") << Peer::nobody << true;
    QTest::newRow("the connection is closed at once") << Peer::closes << true;
    QTest::newRow("authentication refused: the bus is alive") << Peer::refuses << true;
    QTest::newRow("an address kind the probe cannot reach: left to Qt") << Peer::unreachable_kind << true;
    // A bus held up, as a stopped dbus-daemon is.
    QTest::newRow("nothing said at all") << Peer::silent << false;
    QTest::newRow("authenticated, then no answer to the call") << Peer::greets_only << false;
    QTest::newRow("the first entry has no listener, the next is silent") << Peer::silent_after_nobody << false;
}

void TestSessionBusProbe::tells_a_silent_bus_from_one_that_can_be_asked()
{
    QFETCH(Peer, peer);
    QFETCH(bool, answers);

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("bus"));
    QString address = QStringLiteral("unix:path=") + path;
    std::unique_ptr<PrivateBus> daemon;
    std::unique_ptr<StalledBus> stalled;
    std::unique_ptr<ScriptedPeer> scripted;
    switch (peer) {
    case Peer::real_bus:
        daemon = std::make_unique<PrivateBus>(PrivateBus::Type::session);
        QVERIFY2(daemon->ok(), qPrintable(daemon->error()));
        address = daemon->address();
        break;
    case Peer::nobody:
        break;
    case Peer::closes:
        scripted = std::make_unique<ScriptedPeer>(path, QByteArray(), true);
        break;
    case Peer::refuses:
        scripted = std::make_unique<ScriptedPeer>(path, QByteArray("REJECTED EXTERNAL\r\n"), false);
        break;
    case Peer::greets_only:
        scripted = std::make_unique<ScriptedPeer>(path, QByteArray("OK 0123456789abcdef0123456789abcdef\r\n"), false);
        break;
    case Peer::silent:
    case Peer::silent_after_nobody:
        stalled = std::make_unique<StalledBus>(path);
        QVERIFY(stalled->listening());
        if (peer == Peer::silent_after_nobody)
            address = QStringLiteral("unix:path=") + dir.filePath(QStringLiteral("none")) + QLatin1Char(';') + address;
        break;
    case Peer::unreachable_kind:
        stalled = std::make_unique<StalledBus>(path);
        QVERIFY(stalled->listening());
        address = QStringLiteral("tcp:host=localhost,port=1;") + address;
        break;
    }
    if (scripted)
        QVERIFY(scripted->ok());

    QElapsedTimer waited;
    waited.start();
    QCOMPARE(session_bus_answers(address, answer_ms), answers);
    if (answers) {
        // Well before the bound: an answer ends the wait.
        QVERIFY2(waited.elapsed() < answer_ms, qPrintable(QString::number(waited.elapsed())));
    } else {
        // Silence counts only once the bound has passed, and costs no more.
        QVERIFY(waited.elapsed() >= answer_ms - 10);
        QVERIFY(waited.elapsed() < patience_ms);
    }
}

QTEST_GUILESS_MAIN(TestSessionBusProbe)
#include "test_session_bus_probe.moc"
