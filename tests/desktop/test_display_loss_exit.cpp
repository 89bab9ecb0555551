// Qt ends the program with exit() when the display connection breaks. The
// cases run in a process of their own each (this program, started again
// with --exit-case), which does what the program does (a thread at work,
// static objects made after the watch was armed) and then calls exit(); the
// test reads its status and what it wrote.
#include "desktop/display_loss_exit.h"
#include "desktop/supervised_state.h"

#include <QProcess>
#include <QTest>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <cstring>

#include <unistd.h>

using namespace korvane;

namespace {

void say(const char* word)
{
    [[maybe_unused]] const auto written = ::write(STDOUT_FILENO, word, std::char_traits<char>::length(word));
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

    QProcess child;
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--exit-case"), QString::number(arming), QString::number(code)});
    QVERIFY(child.waitForFinished(30000));
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QCOMPARE(child.exitCode(), status);
    const QByteArray output = child.readAllStandardOutput();
    // The log line comes first when the watch acted.
    const QByteArray logged = "[Core] Połączenie z ekranem zostało zerwane; Korvane kończy pracę.\n";
    const bool acted = status == display_lost_status;
    QCOMPARE(output, acted ? logged + said : said);
}

int main(int argc, char* argv[])
{
    if (argc == 4 && std::strcmp(argv[1], "--exit-case") == 0) {
        act(static_cast<Arming>(std::atoi(argv[2])), std::atoi(argv[3]));
        return 99;
    }
    QCoreApplication app(argc, argv);
    TestDisplayLossExit test;
    return QTest::qExec(&test, argc, argv);
}
#include "test_display_loss_exit.moc"
