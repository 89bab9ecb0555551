#include "app/single_instance.h"
#include "system/quit_signals.h"

#include <QSysInfo>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

using namespace korvane;

class TestSingleInstance : public QObject {
    Q_OBJECT

private slots:
    void second_copy_shows_the_first_and_ends();
    void lock_and_socket_of_a_dead_copy_are_taken_over();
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
        QFile lock(dir.filePath(QStringLiteral("korvane.lock")));
        QVERIFY(lock.open(QIODevice::WriteOnly));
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

void TestSingleInstance::termination_signals_quit_like_the_tray_data()
{
    QTest::addColumn<int>("signal");
    QTest::newRow("SIGTERM") << SIGTERM;
    QTest::newRow("SIGINT") << SIGINT;
}

void TestSingleInstance::termination_signals_quit_like_the_tray()
{
    QFETCH(int, signal);

    static bool installed = false;
    static int quits = 0;
    if (!installed) {
        install_quit_signals([] { ++quits; });
        installed = true;
    }
    const int before = quits;
    std::raise(signal);
    // Handled on this thread's event loop, not inside the signal handler.
    QCOMPARE(quits, before);
    QTRY_COMPARE(quits, before + 1);
}

QTEST_GUILESS_MAIN(TestSingleInstance)
#include "test_single_instance.moc"
