// The real program on a desktop that changes under it: an X server that goes
// away, as in a crash of the display while the session goes on (the program
// comes back as it was), and as in a logout (the program, the display, BlueZ
// and both buses end at once, and the program must end without a crash); a
// panel's tray that starts after the program. BlueZ is mocked on a
// private system bus; the followed device stays silent throughout, so the
// watchdog shows that protection runs, and stand-in lock commands that fail
// keep a retry of the lock pending.
#include "desktop_session.h"
#include "support/bluez_mock.h"
#include "support/patience.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <csignal>
#include <memory>
#include <thread>
#include <vector>

using namespace korvane::test;

namespace {

const QString up_line = QStringLiteral("-> System włączony.");
const QString watchdog_line = QStringLiteral("[Watchdog] DEAD LOOP");
const QString retry_line = QStringLiteral("[Core] Ekran nie jest potwierdzony jako zablokowany; ponowię blokadę");

// One desktop with the program on it, every part of it owned here.
struct Rig {
    std::unique_ptr<PrivateSystemBus> system_bus = std::make_unique<PrivateSystemBus>();
    std::unique_ptr<BluezMock> bluez = std::make_unique<BluezMock>();
    std::unique_ptr<DesktopSession> desktop = std::make_unique<DesktopSession>();
    QTemporaryDir dir;
    QProcess program;
    QByteArray output;
    QString error;

    ~Rig()
    {
        if (QTest::currentTestFailed())
            qWarning().noquote() << "program output:\n" << QString::fromUtf8(output);
        if (program.state() != QProcess::NotRunning) {
            program.kill();
            program.waitForFinished(5000);
        }
    }

    bool start(const QStringList& arguments, bool with_tray = true)
    {
        if (!system_bus->ok())
            return fail(system_bus->error());
        if (!bluez->start())
            return fail(bluez->last_error());
        if (bluez->add_adapter().isEmpty()
            || bluez->add_device(QStringLiteral("hci0"), QStringLiteral("AA:BB:CC:DD:EE:01"), QStringLiteral("Telefon"))
                   .isEmpty())
            return fail(QStringLiteral("the BlueZ mock took no device"));
        if (!desktop->start(with_tray))
            return fail(desktop->error());
        QDir root(dir.path());
        if (!root.mkpath(QStringLiteral("bin")) || !root.mkpath(QStringLiteral("work")) || !root.mkpath(QStringLiteral("run")))
            return fail(QStringLiteral("no room for the program"));
        QFile::setPermissions(root.filePath(QStringLiteral("run")),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        // Every lock way fails, so the lock is tried again later.
        for (const QString& command : {QStringLiteral("xdg-screensaver"), QStringLiteral("loginctl")}) {
            QFile script(root.filePath(QStringLiteral("bin/") + command));
            if (!script.open(QIODevice::WriteOnly) || script.write("#!/bin/sh\nexit 1\n") < 0)
                return fail(QStringLiteral("cannot write %1").arg(command));
            script.close();
            script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        }
        QFile config(root.filePath(QStringLiteral("work/config.json")));
        if (!config.open(QIODevice::WriteOnly)
            || config.write(R"({"target": "Telefon", "threshold": -70, "timeout": 1.0})") < 0)
            return fail(QStringLiteral("cannot write config.json"));
        config.close();

        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DISPLAY"), desktop->display());
        environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), desktop->session_bus_address());
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), root.filePath(QStringLiteral("run")));
        environment.insert(QStringLiteral("PATH"), root.filePath(QStringLiteral("bin")) + QLatin1Char(':')
                                                       + environment.value(QStringLiteral("PATH")));
        program.setProcessEnvironment(environment);
        program.setWorkingDirectory(root.filePath(QStringLiteral("work")));
        QObject::connect(&program, &QProcess::readyReadStandardOutput, &program,
                         [this] { output += program.readAllStandardOutput(); });
        program.start(QStringLiteral(KORVANE_EXECUTABLE), arguments);
        return program.waitForStarted(10000) || fail(program.errorString());
    }

    bool fail(const QString& why)
    {
        error = why;
        return false;
    }

    int count(const QString& prefix) const
    {
        int found = 0;
        for (const QString& line : QString::fromUtf8(output).split(QLatin1Char('\n')))
            found += line.startsWith(prefix) ? 1 : 0;
        return found;
    }
};

// A busy loop on each core for as long as it lives: a logout happens on a
// machine that is doing other things.
class Load {
public:
    Load()
    {
        for (unsigned i = 0; i < std::max(1U, std::thread::hardware_concurrency()); ++i) {
            threads_.emplace_back([this] {
                while (!stop_)
                    busy_ = busy_ + 1;
            });
        }
    }
    ~Load()
    {
        stop_ = true;
        for (std::thread& thread : threads_)
            thread.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::atomic<unsigned long> busy_{0};
    std::vector<std::thread> threads_;
};

} // namespace

class TestDesktopChanges : public QObject {
    Q_OBJECT

private slots:
    void a_display_that_comes_back_gets_the_program_back_as_it_was();
    void a_session_that_ends_while_the_display_is_gone_ends_the_program();
    void logout_like_teardowns_never_crash();
    void a_tray_that_starts_later_gets_the_icon();
};

void TestDesktopChanges::a_display_that_comes_back_gets_the_program_back_as_it_was()
{
    Rig rig;
    QVERIFY2(rig.start({QStringLiteral("--hidden"), QStringLiteral("--protect")}), qPrintable(rig.error));
    QTRY_COMPARE_WITH_TIMEOUT(rig.count(up_line), 1, patience_ms);
    QTRY_COMPARE_WITH_TIMEOUT(rig.desktop->registered_tray_items().size(), 1, patience_ms);
    // Protection runs: the silent device trips the watchdog.
    QTRY_VERIFY_WITH_TIMEOUT(rig.count(watchdog_line) >= 1, patience_ms);

    rig.desktop->kill_x_server();
    QTRY_COMPARE_WITH_TIMEOUT(rig.count(QStringLiteral("[Core] Połączenie z ekranem zostało zerwane; Korvane kończy "
                                                       "pracę.")),
                              1, patience_ms);
    QTRY_COMPARE_WITH_TIMEOUT(rig.count(QStringLiteral("[Core] Korvane utracił połączenie z ekranem (ochrona "
                                                       "włączona, okno ukryte).")),
                              1, patience_ms);
    QTRY_COMPARE_WITH_TIMEOUT(rig.count(QStringLiteral("[Core] Czekam do")), 1, patience_ms);
    const int watchdog_before = rig.count(watchdog_line);

    QVERIFY2(rig.desktop->start_x_server_again(), qPrintable(rig.desktop->error()));
    QTRY_COMPARE_WITH_TIMEOUT(rig.count(QStringLiteral("[Core] Ekran odpowiada; uruchamiam Korvane ponownie (ochrona "
                                                       "włączona, okno ukryte), próba 1 z 10.")),
                              1, patience_ms);
    QTRY_COMPARE_WITH_TIMEOUT(rig.count(up_line), 2, patience_ms);
    QCOMPARE(rig.count(QStringLiteral("[Core] Wznawiam po utracie ekranu: ochrona włączona, okno ukryte.")), 1);
    // Back in the tray, out of sight, and protecting.
    QTRY_COMPARE_WITH_TIMEOUT(rig.desktop->registered_tray_items().size(), 2, patience_ms);
    QCOMPARE(rig.desktop->visible_window(QStringLiteral("Korvane")), 0ULL);
    QTRY_VERIFY_WITH_TIMEOUT(rig.count(watchdog_line) > watchdog_before, patience_ms);

    rig.program.terminate();
    QVERIFY(rig.program.waitForFinished(patience_ms));
    QCOMPARE(rig.program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(rig.program.exitCode(), 0);
    QCOMPARE(rig.count(up_line), 2);
}

void TestDesktopChanges::a_session_that_ends_while_the_display_is_gone_ends_the_program()
{
    Rig rig;
    QVERIFY2(rig.start({}), qPrintable(rig.error));
    QTRY_COMPARE_WITH_TIMEOUT(rig.count(up_line), 1, patience_ms);
    QTRY_VERIFY_WITH_TIMEOUT(rig.desktop->visible_window(QStringLiteral("Korvane")) != 0, patience_ms);

    rig.desktop->kill_x_server();
    QTRY_COMPARE_WITH_TIMEOUT(rig.count(QStringLiteral("[Core] Korvane utracił połączenie z ekranem (ochrona "
                                                       "wyłączona, okno widoczne).")),
                              1, patience_ms);
    QTRY_COMPARE_WITH_TIMEOUT(rig.count(QStringLiteral("[Core] Czekam do")), 1, patience_ms);
    // The session's end reaches the waiting program: it ends, and nothing
    // is started again.
    rig.program.terminate();
    QVERIFY(rig.program.waitForFinished(patience_ms));
    QCOMPARE(rig.program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(rig.program.exitCode(), 75);
    QCOMPARE(rig.count(QStringLiteral("[Core] Ekran odpowiada")), 0);
    QCOMPARE(rig.count(up_line), 1);
}

void TestDesktopChanges::logout_like_teardowns_never_crash()
{
    const int rounds = qEnvironmentVariableIsSet("KORVANE_TEARDOWN_ROUNDS")
                           ? qEnvironmentVariableIntValue("KORVANE_TEARDOWN_ROUNDS")
                           : 4;
    const Load load;
    for (int round = 1; round <= rounds; ++round) {
        Rig rig;
        QVERIFY2(rig.start({QStringLiteral("--protect")}), qPrintable(rig.error));
        QTRY_COMPARE_WITH_TIMEOUT(rig.count(up_line), 1, patience_ms);
        // The silent device has been locked for, the lock failed, and its
        // retry is pending.
        QTRY_COMPARE_WITH_TIMEOUT(rig.count(retry_line), 1, patience_ms);

        QList<qint64> everything{rig.program.processId(), rig.bluez->process_id(), rig.system_bus->process_id()};
        everything += rig.desktop->process_ids();
        for (const qint64 pid : everything)
            QCOMPARE(::kill(static_cast<pid_t>(pid), SIGTERM), 0);

        QVERIFY2(rig.program.waitForFinished(patience_ms), qPrintable(QStringLiteral("round %1").arg(round)));
        rig.output += rig.program.readAllStandardOutput();
        // Its own end on the request, or the display's loss noticed first;
        // or, when the request came only after the display seemed back and
        // a new copy had started, the request's own signal, passed on.
        const bool ended_well = rig.program.exitStatus() == QProcess::NormalExit
                                    ? rig.program.exitCode() == 0 || rig.program.exitCode() == 75
                                    : rig.program.exitCode() == SIGTERM;
        QVERIFY2(ended_well, qPrintable(QStringLiteral("round %1: %2 %3")
                                            .arg(round)
                                            .arg(rig.program.exitStatus() == QProcess::NormalExit ? "status" : "signal")
                                            .arg(rig.program.exitCode())));
        QCOMPARE(rig.count(QStringLiteral("[Core] Korvane zakończył się sygnałem")), 0);
        QCOMPARE(rig.count(QStringLiteral("[Core] Ekran odpowiada")), 0);
    }
}

void TestDesktopChanges::a_tray_that_starts_later_gets_the_icon()
{
    Rig rig;
    QVERIFY2(rig.start({QStringLiteral("--hidden")}, false), qPrintable(rig.error));
    QTRY_COMPARE_WITH_TIMEOUT(rig.count(up_line), 1, patience_ms);
    // No tray yet: the hidden start shows the window, and closing it
    // minimises it.
    QTRY_COMPARE_WITH_TIMEOUT(rig.count(QStringLiteral("Tray creation failed")), 1, patience_ms);
    qulonglong window = 0;
    QTRY_VERIFY_WITH_TIMEOUT((window = rig.desktop->visible_window(QStringLiteral("Korvane"))) != 0, patience_ms);
    QVERIFY(rig.desktop->close_window_sees_it_minimised(window));
    QVERIFY(rig.desktop->visible_window(QStringLiteral("Korvane")) != 0);

    // The panel comes: the icon goes to it, and closing hides to it.
    QVERIFY2(rig.desktop->start_tray(), qPrintable(rig.desktop->error()));
    QTRY_COMPARE_WITH_TIMEOUT(rig.desktop->registered_tray_items().size(), 1, patience_ms);
    QTRY_COMPARE_WITH_TIMEOUT(rig.count(QStringLiteral("[Core] Zasobnik systemowy jest dostępny")), 1, patience_ms);
    const QString service = rig.desktop->registered_tray_items().first();
    QVERIFY(rig.desktop->activate_tray_item(service));
    QTRY_VERIFY_WITH_TIMEOUT((window = rig.desktop->visible_window(QStringLiteral("Korvane"))) != 0, patience_ms);
    QVERIFY(rig.desktop->close_window(window));
    QTRY_COMPARE_WITH_TIMEOUT(rig.desktop->visible_window(QStringLiteral("Korvane")), 0ULL, patience_ms);
    QCOMPARE(rig.count(QStringLiteral("Tray creation failed")), 1);
}

QTEST_GUILESS_MAIN(TestDesktopChanges)
#include "test_desktop_changes.moc"
