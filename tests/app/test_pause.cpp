// The user's pause of protection: its end on the monotonic clock alone, the
// controller's pause and resume of the running monitor on the worker loop,
// no lock and no lock retry while paused, and a stop or a start that ends it.
#include "app/controller.h"
#include "app/protection_pause.h"
#include "core/pause_lengths.h"
#include "support/captured_stdout.h"
#include "support/controller_rig.h"

#include <QFile>
#include <QTest>

using namespace korvane;
using korvane::test::CapturedStdout;
using korvane::test::ControllerRig;
using korvane::test::CountingLock;
using korvane::test::events;
using korvane::test::ManualClock;

namespace {

// A step of the clock that adds up without rounding, however far the clock is.
constexpr double tick = 1.0 / 64;

const QString device = QStringLiteral("Phone");

// Protection started on a device that is heard once, then silent.
void start_and_hear(ControllerRig& rig)
{
    rig.controller->on_start_protection(device, -70, 1.0);
    QTRY_COMPARE(rig.ble.events(), events({"create 1", "start 1"}));
    rig.on_loop([&] { rig.ble.advertise(device, -50); });
    rig.messages();
}

// The pause messages among the window's messages so far.
QList<PauseState> pause_messages(ControllerRig& rig)
{
    QList<PauseState> found;
    for (const GuiMessage& message : rig.messages()) {
        if (const auto* state = std::get_if<PauseState>(&message))
            found << *state;
    }
    return found;
}

int scans_started(const ControllerRig& rig)
{
    return int(rig.ble.events().filter(QStringLiteral("start ")).size());
}

} // namespace

class TestPause : public QObject {
    Q_OBJECT

private slots:
    void pause_ends_on_the_clock_alone_data();
    void pause_ends_on_the_clock_alone();
    void controller_pause_resumes_at_its_end_data();
    void controller_pause_resumes_at_its_end();
    void no_lock_and_no_retry_while_paused_data();
    void no_lock_and_no_retry_while_paused();
    void stop_ends_the_pause_and_the_next_start_runs_unpaused();
    void a_pause_without_a_running_monitor_is_refused();
};

void TestPause::pause_ends_on_the_clock_alone_data()
{
    QTest::addColumn<double>("seconds");
    QTest::addColumn<double>("wall_step"); // the wall clock's step during the pause, in seconds

    QTest::newRow("15 minutes") << PAUSE_SHORT_SECONDS << 0.0;
    QTest::newRow("1 hour") << PAUSE_LONG_SECONDS << 0.0;
    QTest::newRow("15 minutes, wall clock set 2 h forward") << PAUSE_SHORT_SECONDS << 7200.0;
    QTest::newRow("1 hour, wall clock set 2 h back") << PAUSE_LONG_SECONDS << -7200.0;
}

void TestPause::pause_ends_on_the_clock_alone()
{
    QFETCH(double, seconds);
    QFETCH(double, wall_step);

    ManualClock clock;
    QDateTime wall(QDate(2026, 12, 18), QTime(14, 20));
    int due = 0;
    ProtectionPause pause(clock, [&] { ++due; }, [&] { return wall; });

    const auto until = pause.begin(seconds);
    // Worked out once, at the start, for display.
    QCOMPARE(until, std::optional<QDateTime>(wall.addSecs(qint64(seconds))));
    QVERIFY(pause.is_active());
    wall = wall.addSecs(qint64(wall_step));

    clock.advance(seconds - tick);
    QCOMPARE(due, 0);
    QVERIFY(pause.is_active());
    QVERIFY(pause.remaining() && *pause.remaining() == tick);
    clock.advance(tick);
    QCOMPARE(due, 1);
    QVERIFY(!pause.is_active());
    QCOMPARE(pause.remaining(), std::nullopt);
    // Once only.
    clock.advance(seconds * 3);
    QCOMPARE(due, 1);
    QCOMPARE(clock.pending_sleeps(), 0);
}

void TestPause::controller_pause_resumes_at_its_end_data()
{
    QTest::addColumn<std::optional<double>>("seconds"); // unset: until resumed
    QTest::addColumn<QString>("paused_line");
    QTest::addColumn<QString>("resumed_line");

    QTest::newRow("15 minutes") << std::optional<double>(PAUSE_SHORT_SECONDS)
                                << QStringLiteral(" (na 15 min).") << QStringLiteral("[Core] Koniec przerwy: ochrona wznowiona.");
    QTest::newRow("1 hour") << std::optional<double>(PAUSE_LONG_SECONDS) << QStringLiteral(" (na 60 min).")
                            << QStringLiteral("[Core] Koniec przerwy: ochrona wznowiona.");
    QTest::newRow("until resumed") << std::optional<double>() << QStringLiteral("[Core] Ochrona wstrzymana do odwołania.")
                                   << QStringLiteral("[Core] Ochrona wznowiona przez użytkownika.");
}

void TestPause::controller_pause_resumes_at_its_end()
{
    QFETCH(std::optional<double>, seconds);
    QFETCH(QString, paused_line);
    QFETCH(QString, resumed_line);

    CapturedStdout out;
    ControllerRig rig;
    start_and_hear(rig);
    // Pausing writes no settings: the pause is not kept beyond the run.
    QVERIFY(QFile::remove(QStringLiteral("config.json")));

    rig.controller->on_pause_protection(seconds);
    rig.on_loop([] {});
    const QList<PauseState> paused = pause_messages(rig);
    QCOMPARE(paused.size(), 1);
    QCOMPARE(paused.front().kind, PauseState::Kind::paused);
    QCOMPARE(paused.front().until.has_value(), seconds.has_value());
    QCOMPARE(rig.ble.running_scans(), 0);
    const QStringList pause_lines = out.lines().filter(QStringLiteral("[Core] Ochrona wstrzymana"));
    QCOMPARE(pause_lines.size(), 1);
    QVERIFY2(pause_lines.front().endsWith(paused_line), qPrintable(pause_lines.front()));

    // Not a moment early: the device stays silent all through, and nothing
    // scans, watches or locks.
    const double before_end = seconds ? *seconds - tick : 10 * 3600.0;
    rig.on_loop([&] { rig.clock.advance(before_end); });
    QCOMPARE(scans_started(rig), 1);
    QCOMPARE(rig.locks.load(), 0);
    QVERIFY(pause_messages(rig).isEmpty());
    QCOMPARE(out.lines().filter(resumed_line).size(), 0);

    if (seconds)
        rig.on_loop([&] { rig.clock.advance(tick); });
    else
        rig.controller->on_resume_protection();
    rig.on_loop([] {});
    QCOMPARE(pause_messages(rig), (QList<PauseState>{PauseState{PauseState::Kind::resumed, std::nullopt}}));
    QCOMPARE(out.lines().filter(resumed_line).size(), 1);
    // The same monitor scans again, as fresh as a new one.
    QCOMPARE(rig.ble.events().mid(2), events({"stop 1", "create 2", "start 2"}));
    QCOMPARE(rig.ble.running_scans(), 1);
    QCOMPARE(rig.controller->scanner()->is_paused(), false);

    // The watchdog starts afresh: still silent, it locks only after 6 s
    // counted from the resume.
    rig.on_loop([&] { rig.clock.advance(5.99); });
    QCOMPARE(rig.locks.load(), 0);
    rig.on_loop([&] { rig.clock.advance(0.02); });
    QCOMPARE(rig.locks.load(), 1);
    QVERIFY(!QFile::exists(QStringLiteral("config.json")));
}

void TestPause::no_lock_and_no_retry_while_paused_data()
{
    QTest::addColumn<QString>("late"); // a lock reason that arrives after the pause began

    QTest::newRow("nothing late") << QString();
    QTest::newRow("a weak signal's reason") << QStringLiteral("weak");
    QTest::newRow("the watchdog's reason") << QStringLiteral("watchdog");
}

void TestPause::no_lock_and_no_retry_while_paused()
{
    QFETCH(QString, late);

    CapturedStdout out;
    std::atomic<int> locks{0};
    ControllerRig rig(ControllerRig::Loop::Started, {},
                      [&locks] { return std::make_unique<CountingLock>(locks, LockOutcome::failed); });
    start_and_hear(rig);
    // Silence: the watchdog locks, the lock does not take and a retry is due.
    rig.on_loop([&] { rig.clock.advance(6.5); });
    QCOMPARE(locks.load(), 1);
    QCOMPARE(out.lines().filter(QStringLiteral("ponowię blokadę za 5.0 s")).size(), 1);

    rig.controller->on_pause_protection(std::nullopt);
    rig.on_loop([] {});
    // Nothing left to wake: no retry, no watchdog.
    QCOMPARE(rig.clock.pending_sleeps(), 0);
    if (late == QLatin1String("weak"))
        rig.on_loop([&] { rig.controller->on_lock_triggered(QStringLiteral("Niski sygnał")); });
    else if (late == QLatin1String("watchdog"))
        rig.on_loop([&] { rig.controller->on_dead_loop_triggered(QStringLiteral("Utrata sygnału")); });
    rig.on_loop([&] { rig.clock.advance(3600.0); });
    QCOMPARE(locks.load(), 1);
    QCOMPARE(out.lines().filter(QStringLiteral("[Core] Ponowna próba blokady")).size(), 0);
    QCOMPARE(out.lines().filter(QStringLiteral("[Core] Ochrona wstrzymana: żądanie blokady pominięte.")).size(),
             late.isEmpty() ? 0 : 1);

    // After the resume a new absence starts its own run, from the shortest pause.
    rig.controller->on_resume_protection();
    rig.on_loop([&] { rig.clock.advance(6.01); });
    QCOMPARE(locks.load(), 2);
    QCOMPARE(out.lines().filter(QStringLiteral("ponowię blokadę za 5.0 s")).size(), 2);
}

void TestPause::stop_ends_the_pause_and_the_next_start_runs_unpaused()
{
    CapturedStdout out;
    ControllerRig rig;
    start_and_hear(rig);
    rig.controller->on_pause_protection(PAUSE_SHORT_SECONDS);
    rig.on_loop([] {});
    rig.controller->on_stop_protection();
    rig.on_loop([] {});
    QVERIFY(!rig.controller->scanner());
    QCOMPARE(out.lines().filter(QStringLiteral("[Core] Przerwa w ochronie zakończona.")).size(), 1);
    QCOMPARE(rig.clock.pending_sleeps(), 0);

    // Past the old end nothing resumes; a resume asked for finds no pause.
    rig.on_loop([&] { rig.clock.advance(PAUSE_SHORT_SECONDS + 1); });
    rig.controller->on_resume_protection();
    rig.on_loop([] {});
    QCOMPARE(scans_started(rig), 1);
    QCOMPARE(out.lines().filter(QStringLiteral("wznowiona")).size(), 0);
    rig.messages();

    // A new start runs unpaused: the watchdog locks after its 6 s.
    rig.controller->on_start_protection(device, -70, 1.0);
    QTRY_COMPARE(scans_started(rig), 2);
    QVERIFY(!rig.controller->scanner()->is_paused());
    rig.on_loop([&] { rig.clock.advance(6.01); });
    QCOMPARE(rig.locks.load(), 1);
    QVERIFY(pause_messages(rig).isEmpty());
}

void TestPause::a_pause_without_a_running_monitor_is_refused()
{
    CapturedStdout out;
    ControllerRig rig;
    // No monitor at all.
    rig.controller->on_pause_protection(PAUSE_SHORT_SECONDS);
    rig.on_loop([] {});
    const PauseState refused{PauseState::Kind::refused, std::nullopt};
    QCOMPARE(pause_messages(rig), QList<PauseState>{refused});

    // A calibration holds the monitor: the user's pause would resume it
    // behind the calibration's back.
    start_and_hear(rig);
    rig.controller->on_start_calibration(device);
    QTRY_COMPARE(rig.ble.events().mid(2), events({"stop 1", "create 2", "start 2"}));
    rig.controller->on_pause_protection(std::nullopt);
    rig.on_loop([] {});
    QCOMPARE(pause_messages(rig), QList<PauseState>{refused});
    QCOMPARE(out.lines().filter(QStringLiteral("[Core] Nie wstrzymano ochrony: monitor nie działa.")).size(), 2);
    // The calibration ends and protection goes on as before, unpaused.
    rig.on_loop([&] { rig.clock.advance(5.0); });
    rig.controller->on_start_protection(device, -70, 1.0);
    QTRY_COMPARE(scans_started(rig), 3);
    QVERIFY(!rig.controller->scanner()->is_paused());
    QCOMPARE(out.lines().filter(QStringLiteral("[Core] Ochrona wstrzymana")).size(), 0);
}

QTEST_MAIN(TestPause)
#include "test_pause.moc"
