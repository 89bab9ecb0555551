// The session bus gate on a bus that answers, on an address where nothing
// listens, without an address, and on a bus that has stopped answering:
// whether it opens and when, and that the shared connection is never asked
// for before it has opened. And where the bus's address is found.
#include "desktop/session_bus_gate.h"
#include "support/captured_stdout.h"
#include "support/dbus_mock_template.h"
#include "support/patience.h"
#include "support/stalled_bus.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <cstring>
#include <memory>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace korvane;
using namespace korvane::test;

namespace {

enum class Bus { answering, nobody, no_address };

// A shared connection that counts how often it is asked for: one of its own
// for each bus.
struct Shared {
    QString address;
    int asked = 0;
    QDBusConnection operator()()
    {
        ++asked;
        return address.isEmpty() ? QDBusConnection(QStringLiteral("gate-test-none"))
                                 : QDBusConnection::connectToBus(address, QStringLiteral("gate-test ") + address);
    }
};

// Sets or clears an environment variable for as long as it lives.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const QByteArray* value)
        : name_(name), had_(qEnvironmentVariableIsSet(name)), old_(qgetenv(name))
    {
        if (value)
            qputenv(name_, *value);
        else
            qunsetenv(name_);
    }
    ~ScopedVariable()
    {
        if (had_)
            qputenv(name_, old_);
        else
            qunsetenv(name_);
    }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    const char* name_;
    bool had_;
    QByteArray old_;
};

// A listening Unix socket at `path`, left in place when the descriptor ends.
bool make_socket(const QString& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray name = QFile::encodeName(path);
    if (static_cast<size_t>(name.size()) >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, name.constData(), static_cast<size_t>(name.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool made = fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0)
        ::close(fd);
    return made;
}

} // namespace

Q_DECLARE_METATYPE(Bus)

class TestSessionBusGate : public QObject {
    Q_OBJECT

private slots:
    void opens_on_a_bus_that_can_be_asked_data();
    void opens_on_a_bus_that_can_be_asked();
    void stalled_bus_keeps_it_shut_until_the_bus_ends();
    void address_is_found_as_libdbus_finds_it_data();
    void address_is_found_as_libdbus_finds_it();
};

void TestSessionBusGate::opens_on_a_bus_that_can_be_asked_data()
{
    QTest::addColumn<Bus>("bus");
    QTest::newRow("a bus that answers") << Bus::answering;
    // Qt's own connection fails as fast there: nothing to wait for.
    QTest::newRow("nothing listens") << Bus::nobody;
    QTest::newRow("no address: left to Qt") << Bus::no_address;
}

void TestSessionBusGate::opens_on_a_bus_that_can_be_asked()
{
    QFETCH(Bus, bus);
    PrivateBus daemon(PrivateBus::Type::session);
    QVERIFY2(daemon.ok(), qPrintable(daemon.error()));
    QTemporaryDir dir;
    const QString address = bus == Bus::answering ? daemon.address()
                            : bus == Bus::nobody  ? QStringLiteral("unix:path=") + dir.filePath(QStringLiteral("none"))
                                                  : QString();

    Shared shared{daemon.address()};
    // A stall would be noticed only after the patience.
    SessionBusGate gate(address, patience_ms, std::ref(shared));
    QElapsedTimer waited;
    waited.start();
    QVERIFY(gate.wait());
    QVERIFY(waited.elapsed() < patience_ms);
    QVERIFY(gate.open());
    QCOMPARE(shared.asked, 0);
    QVERIFY(gate.connection().isConnected());
    QCOMPARE(shared.asked, 1);
}

void TestSessionBusGate::stalled_bus_keeps_it_shut_until_the_bus_ends()
{
    QTemporaryDir dir;
    auto stalled = std::make_unique<StalledBus>(dir.filePath(QStringLiteral("bus")));
    QVERIFY(stalled->listening());
    PrivateBus daemon(PrivateBus::Type::session);
    QVERIFY2(daemon.ok(), qPrintable(daemon.error()));
    Shared shared{daemon.address()};
    constexpr int answer_ms = 300;

    CapturedStdout out;
    QElapsedTimer waited;
    waited.start();
    SessionBusGate gate(stalled->address(), answer_ms, std::ref(shared));
    QSignalSpy opened(&gate, &SessionBusGate::opened);
    QVERIFY(!gate.wait());
    // Not before the bus had its time (a coarse timer may end a little early).
    QVERIFY(waited.elapsed() >= answer_ms * 9 / 10);
    QVERIFY(waited.elapsed() < patience_ms);
    QCOMPARE(stalled->connections(), 1);
    QVERIFY(!gate.open());
    // Asking through the gate fails at once, and never touches the shared
    // connection.
    QVERIFY(!gate.connection().isConnected());
    QCOMPARE(shared.asked, 0);
    QVERIFY(!out.lines().filter(QStringLiteral("Magistrala sesji D-Bus nie odpowiada")).isEmpty());

    // Still unanswered a while later: nothing opens by itself.
    QVERIFY(!QTest::qWaitFor([&] { return gate.open(); }, answer_ms));

    // The bus goes: now Qt's own connection would fail at once too.
    stalled.reset();
    QTRY_COMPARE_WITH_TIMEOUT(opened.count(), 1, patience_ms);
    QVERIFY(gate.open());
    QVERIFY(gate.connection().isConnected());
    QCOMPARE(shared.asked, 1);
    QVERIFY(!out.lines().filter(QStringLiteral("Magistrala sesji D-Bus odpowiedziała")).isEmpty());
}

void TestSessionBusGate::address_is_found_as_libdbus_finds_it_data()
{
    QTest::addColumn<QByteArray>("environment");
    QTest::addColumn<QString>("runtime_entry");
    QTest::addColumn<QString>("expected");

    // %{runtime}: the runtime directory, escaped as an address value.
    QTest::newRow("the environment names it") << QByteArray("unix:path=/run/user/1000/bus,guid=1") << "socket"
                                              << "unix:path=/run/user/1000/bus,guid=1";
    QTest::newRow("the user's bus socket") << QByteArray() << "socket" << "unix:path=%{runtime}/bus";
    QTest::newRow("no socket there") << QByteArray() << "file" << "";
    QTest::newRow("nothing there") << QByteArray() << "" << "";
}

void TestSessionBusGate::address_is_found_as_libdbus_finds_it()
{
    QFETCH(QByteArray, environment);
    QFETCH(QString, runtime_entry);
    QFETCH(QString, expected);

    QTemporaryDir base;
    // A name with bytes that an address must escape.
    QVERIFY(QDir(base.path()).mkdir(QStringLiteral("run time,%")));
    const QString runtime = QDir(base.path()).filePath(QStringLiteral("run time,%"));
    const QString bus = QDir(runtime).filePath(QStringLiteral("bus"));
    if (runtime_entry == QLatin1String("socket"))
        QVERIFY(make_socket(bus));
    if (runtime_entry == QLatin1String("file")) {
        QFile file(bus);
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    const QByteArray runtime_bytes = QFile::encodeName(runtime);
    ScopedVariable session("DBUS_SESSION_BUS_ADDRESS", environment.isEmpty() ? nullptr : &environment);
    ScopedVariable runtime_dir("XDG_RUNTIME_DIR", &runtime_bytes);

    QString escaped = runtime;
    escaped.replace(QLatin1Char('%'), QStringLiteral("%25"))
        .replace(QLatin1Char(' '), QStringLiteral("%20"))
        .replace(QLatin1Char(','), QStringLiteral("%2c"));
    QCOMPARE(session_bus_address(), QString(expected).replace(QStringLiteral("%{runtime}"), escaped));
}

QTEST_GUILESS_MAIN(TestSessionBusGate)
#include "test_session_bus_gate.moc"
