// Qt ends the program with exit() when the display connection breaks. The
// cases run in a child process each, which does what the program does
// (a thread at work, static objects made after the watch was armed) and
// then calls exit(); the test reads its status and what it wrote.
#include "desktop/display_loss_exit.h"
#include "desktop/supervised_state.h"

#include <QTest>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

using namespace korvane;

namespace {

int output_fd = -1;

void say(const char* word)
{
    [[maybe_unused]] const auto written = ::write(output_fd, word, std::char_traits<char>::length(word));
}

// Made after the watch was armed, as Qt's own statics are when the worker
// first reaches the bus: exit() would destroy it before anything armed
// earlier through atexit() could act.
struct LateStatic {
    ~LateStatic() { say("static-destroyed "); }
};

enum class Arming { never, armed, armed_then_disarmed };

void act(Arming arming, int code)
{
    std::atomic<bool> stop{false};
    std::thread worker([&stop] {
        while (!stop)
            std::this_thread::yield();
    });
    worker.detach();
    if (arming != Arming::never)
        arm_display_loss_exit([] { say("last-words "); });
    static LateStatic late;
    if (arming == Arming::armed_then_disarmed)
        disarm_display_loss_exit();
    std::exit(code);
}

} // namespace

class TestDisplayLossExit : public QObject {
    Q_OBJECT

private slots:
    void exit_while_armed_ends_at_once_data();
    void exit_while_armed_ends_at_once();
};

void TestDisplayLossExit::exit_while_armed_ends_at_once_data()
{
    QTest::addColumn<int>("arming");
    QTest::addColumn<int>("code");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("said");

    QTest::newRow("armed: Qt's exit(1)") << int(Arming::armed) << 1 << display_lost_status
                                         << QByteArray("last-words ");
    QTest::newRow("armed: any exit") << int(Arming::armed) << 0 << display_lost_status
                                     << QByteArray("last-words ");
    QTest::newRow("disarmed: the program's own end") << int(Arming::armed_then_disarmed) << 0 << 0
                                                     << QByteArray("static-destroyed ");
    QTest::newRow("never armed") << int(Arming::never) << 1 << 1 << QByteArray("static-destroyed ");
}

void TestDisplayLossExit::exit_while_armed_ends_at_once()
{
    QFETCH(int, arming);
    QFETCH(int, code);
    QFETCH(int, status);
    QFETCH(QByteArray, said);

    int channel[2];
    QCOMPARE(::pipe(channel), 0);
    std::fflush(nullptr);
    const pid_t child = ::fork();
    QVERIFY(child >= 0);
    if (child == 0) {
        ::close(channel[0]);
        output_fd = channel[1];
        act(static_cast<Arming>(arming), code);
        ::_exit(99);
    }
    ::close(channel[1]);
    QByteArray got;
    char bytes[256];
    for (ssize_t n; (n = ::read(channel[0], bytes, sizeof bytes)) > 0;)
        got.append(bytes, n);
    ::close(channel[0]);
    int wait_status = 0;
    QCOMPARE(::waitpid(child, &wait_status, 0), child);
    QVERIFY2(WIFEXITED(wait_status), qPrintable(QStringLiteral("ended by signal %1").arg(WTERMSIG(wait_status))));
    QCOMPARE(WEXITSTATUS(wait_status), status);
    QCOMPARE(got, said);
}

QTEST_GUILESS_MAIN(TestDisplayLossExit)
#include "test_display_loss_exit.moc"
