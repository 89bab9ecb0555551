// Runs with wall_clock_shift preloaded (see CMakeLists.txt), which lets this
// process step its own wall clock while a monitor runs on the real clock.

#include "ble/fake/fake_ble_scanner.h"
#include "core/system_clock.h"
#include "monitor/proximity_scanner.h"

#include <QElapsedTimer>
#include <QTest>
#include <QTimer>

#include <chrono>

using namespace korvane;

namespace {

void step_wall_clock(double seconds)
{
    qputenv("KORVANE_WALL_CLOCK_SHIFT", QByteArray::number(seconds, 'f', 3));
}

double wall_clock_seconds()
{
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

enum class StepDuring { WeakPeriod, Silence };

} // namespace

class TestWallClockStep : public QObject {
    Q_OBJECT

private slots:
    void init() { step_wall_clock(0); }
    void cleanup() { step_wall_clock(0); }

    void clock_ignores_wall_clock_steps_data();
    void clock_ignores_wall_clock_steps();
    void monitor_keeps_time_across_a_step_data();
    void monitor_keeps_time_across_a_step();
};

void TestWallClockStep::clock_ignores_wall_clock_steps_data()
{
    QTest::addColumn<double>("step");
    QTest::newRow("an hour back") << -3600.0;
    QTest::newRow("an hour forward") << 3600.0;
}

void TestWallClockStep::clock_ignores_wall_clock_steps()
{
    QFETCH(double, step);

    SystemClock clock;
    const double wall_before = wall_clock_seconds();
    const double before = clock.now();
    step_wall_clock(step);
    const double wall_after = wall_clock_seconds();
    const double after = clock.now();

    // The shim is in place: the wall clock did step.
    QVERIFY2(std::abs(wall_after - wall_before - step) < 60, "the wall clock shim is not preloaded");
    QVERIFY2(after >= before && after - before < 60, qPrintable(QString::number(after - before)));
}

void TestWallClockStep::monitor_keeps_time_across_a_step_data()
{
    QTest::addColumn<double>("step");
    QTest::addColumn<int>("during");

    // Back, a step used to hold off every lock for the length of the step;
    // forward, it used to lock at once.
    QTest::newRow("back during a weak period") << -3600.0 << int(StepDuring::WeakPeriod);
    QTest::newRow("forward during a weak period") << 3600.0 << int(StepDuring::WeakPeriod);
    QTest::newRow("back during a silence") << -3600.0 << int(StepDuring::Silence);
    QTest::newRow("forward during a silence") << 3600.0 << int(StepDuring::Silence);
}

void TestWallClockStep::monitor_keeps_time_across_a_step()
{
    QFETCH(double, step);
    QFETCH(int, during);

    constexpr double delay = 1.0;
    FakeBleScanner ble;
    SystemClock clock;
    QTimer advertiser;
    QElapsedTimer since_weak;        // from the advertisement that begins the weak period
    QElapsedTimer since_last;        // from the latest advertisement
    qint64 lock_after_ms = -1;
    qint64 dead_loop_after_ms = -1;
    int locks = 0;
    int dead_loops = 0;
    auto monitor = std::make_shared<ProximityScanner>(
        ble, clock, QStringLiteral("Phone"), -70, delay,
        [&](const QString&) {
            ++locks;
            lock_after_ms = since_weak.elapsed();
            advertiser.stop(); // the silence begins after the locking advertisement
        },
        [&](const QString&) {
            ++dead_loops;
            dead_loop_after_ms = since_last.elapsed();
        });
    BleError started = QStringLiteral("not finished");
    monitor->start([&started](const BleError& error) { started = error; });
    QCOMPARE(started, BleError{});

    const auto advertise = [&] {
        since_last.start();
        ble.advertise(QStringLiteral("Phone"), -80);
    };
    QObject::connect(&advertiser, &QTimer::timeout, advertise);
    since_weak.start();
    advertise();
    if (during == int(StepDuring::WeakPeriod))
        step_wall_clock(step);
    advertiser.start(100);

    // The weak-signal lock comes after the delay, not before and not an hour late.
    QTRY_VERIFY_WITH_TIMEOUT(locks > 0 || dead_loops > 0, 15000);
    QCOMPARE(dead_loops, 0);
    QCOMPARE(locks, 1);
    QVERIFY2(lock_after_ms >= delay * 1000, qPrintable(QString::number(lock_after_ms)));

    // The watchdog fires after more than 6 s of silence, not before and not
    // an hour late.
    if (during == int(StepDuring::Silence))
        step_wall_clock(step);
    QTRY_VERIFY_WITH_TIMEOUT(dead_loops > 0, 20000);
    QCOMPARE(dead_loops, 1);
    QVERIFY2(dead_loop_after_ms >= 6000, qPrintable(QString::number(dead_loop_after_ms)));
    QCOMPARE(locks, 1);

    monitor->stop([](const BleError&) {});
}

QTEST_GUILESS_MAIN(TestWallClockStep)
#include "test_wall_clock_step.moc"
