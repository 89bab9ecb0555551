// The proximity monitor on a fake scanner and a hand-driven clock:
// smoothing, the weak-signal timer, the watchdog, which device is followed,
// and the start and stop of its scan. Kept as one program: the cases share
// the fixture and the clock, and each group is a table.
#include "ble/fake/fake_ble_scanner.h"
#include "monitor/proximity_scanner.h"
#include "support/captured_stdout.h"
#include "support/manual_clock.h"

#include <QHash>
#include <QTest>

#include <cmath>

// Drives a ProximityScanner through a fake BLE backend and a clock that moves only when a test
// moves it, so timeouts of seconds are checked without real waiting. Advertisements enter through
// the fake scanner, the monitor filters and smooths them, and its callbacks append locks, watchdog
// reasons, readings and notices to lists that the tests compare. The Rig fixture owns both ends of
// that path and must be started before readings count. The larger groups are tables of short text
// steps, run by small interpreters that act on the rig or check it.
Q_DECLARE_METATYPE(korvane::Advertisement)

using namespace korvane;
using korvane::test::CapturedStdout;
using korvane::test::ManualClock;

namespace {

// One call of the RSSI observer: the EMA after the reading was taken in, beside the raw value that
// caused it. Keeping both lets a test tell a wrong average from a value changed on the way in.
struct Reading {
    double smoothed;
    int current;
};

// One monitor on the fake backend and a hand-driven clock, with everything
// its callbacks receive written down.
struct Rig {
    // The backend and the clock come before the monitor that is built on them. Members are
    // destroyed in reverse order, so the rig lets go of the monitor while both still exist; moving
    // them below it would break that.
    FakeBleScanner ble;
    ManualClock clock;
    // Receives weak-signal reasons, and watchdog reasons too when the rig is built with LockOnly.
    // A test that counts entries here has to know which callbacks were set.
    QStringList locks;
    QStringList dead_loops;
    QList<Reading> readings;
    // One entry per notice about who a followed name is heard from. It grows at a first hearing or
    // a change of sender, not at every advertisement, so its size is what the notice tests count.
    QList<ProximityScanner::FollowedNotice> notices;
    // The latest smoothed value of each device, by the name it advertised
    // (written by run_steps).
    QHash<QString, double> ema_of;
    std::shared_ptr<ProximityScanner> monitor;
    // Holds a text no backend returns until the start callback has run, so a start that is still
    // waiting can be told from one that succeeded, which leaves BleError{}.
    BleError start_result = QStringLiteral("not finished");

    // Chooses which of the two reason callbacks the monitor is given. The third combination, a
    // dead-loop callback without a lock callback, has no value here and so is not covered by these
    // tests.
    enum class Callbacks { Both, LockOnly, None };

    // Wraps a single name in a one-element list and delegates. This is also the constructor behind
    // a plain "Rig rig;": only this overload has a default for its first argument, and giving the
    // list overload one as well would make that call ambiguous.
    explicit Rig(const QString& target = QStringLiteral("Phone"), int threshold = -70, double timeout = 1.0,
                 Callbacks callbacks = Callbacks::Both, double clock_origin = 1'700'000'000.0)
        : Rig(QStringList{target}, threshold, timeout, callbacks, clock_origin)
    {
    }

    // Builds the monitor but does not start it, so a test can first set backend errors or held
    // starts. The callbacks capture this, so a Rig has to stay where it was constructed; copying
    // or moving one would leave them writing to the old object.
    explicit Rig(const QStringList& targets, int threshold = -70, double timeout = 1.0,
                 Callbacks callbacks = Callbacks::Both, double clock_origin = 1'700'000'000.0)
        : clock(clock_origin)
    {
        // Both start out empty and stay so unless the enum asks for them. An empty callback is how
        // the monitor is told that nobody listens, which is what the fallback table relies on.
        ProximityScanner::ReasonCallback lock;
        ProximityScanner::ReasonCallback dead;
        if (callbacks != Callbacks::None)
            lock = [this](const QString& reason) { locks << reason; };
        if (callbacks == Callbacks::Both)
            dead = [this](const QString& reason) { dead_loops << reason; };
        monitor = std::make_shared<ProximityScanner>(ble, clock, targets, threshold, timeout, lock, dead);
        // Observers are attached before any start, so the very first reading and the first notice
        // are recorded as well.
        monitor->set_on_rssi_update([this](double smoothed, int current) { readings << Reading{smoothed, current}; });
        monitor->set_on_followed([this](const ProximityScanner::FollowedNotice& notice) { notices << notice; });
    }

    // Only stores the outcome and asserts nothing, because some tests need a start that fails or
    // has not finished yet. Tests that depend on success compare start_result themselves.
    void start()
    {
        monitor->start([this](const BleError& error) { start_result = error; });
    }

    // Turns the callback into a return value. The callback writes to a local through a reference,
    // so it has to run before stop() returns; if it has not run by then, the caller sees "not
    // finished" instead of success.
    BleError stop()
    {
        BleError result = QStringLiteral("not finished");
        monitor->stop([&result](const BleError& error) { result = error; });
        return result;
    }

    // Lets `seconds` pass, then delivers one advertisement.
    void advertise_after(double seconds, const std::optional<QString>& name, int rssi)
    {
        // Time moves first, so a watchdog that falls due within the gap fires before the
        // advertisement arrives. With a gap of 7 s the monitor has already reported the silence
        // when this reading re-arms it.
        clock.advance(seconds);
        ble.advertise(name, rssi);
    }
};

} // namespace

// QTest runs the private slots as test functions and pairs a slot with the one of the same name
// plus "_data", which fills its table; renaming one of a pair without the other leaves the test
// without its rows. Each test builds its own Rig, so no state passes from one test or row to the
// next and their order does not matter.
class TestProximityScanner : public QObject {
    Q_OBJECT

private slots:
    void smoothing_follows_the_ema();
    void first_reading_after_start_is_taken_as_is();
    void weak_signal_timer_data();
    void weak_signal_timer();
    void watchdog_fires_after_more_than_six_seconds_once_per_silence();
    void watchdog_deadline_follows_the_newest_advertisement();
    void watchdog_shows_elapsed_with_one_decimal();
    void timing_holds_from_any_clock_origin_data();
    void timing_holds_from_any_clock_origin();
    void watchdog_callback_falls_back_data();
    void watchdog_callback_falls_back();
    void silence_does_not_clear_weak_period_or_ema();
    void empty_target_follows_nothing();
    void names_match_only_exactly_data();
    void names_match_only_exactly();
    void pairing_decides_which_device_is_followed_data();
    void pairing_decides_which_device_is_followed();
    void ignored_devices_are_logged_once_each();
    void unusual_rssi_values_pass_unchanged();
    void stop_cancels_watchdog_and_stops_scan();
    void stop_then_start_begins_afresh();
    void stop_while_start_awaits_scan();
    void failing_start_leaves_no_watchdog();
    void pause_and_resume_data();
    void pause_and_resume();
    void several_devices_data();
    void several_devices();
    void followed_device_notice_data();
    void followed_device_notice();
    void alternating_senders_are_logged_up_to_a_bound();
};

// Pins the weight of the newest reading at 0.3. From -60, a reading of -70 gives 0.3 * -70 + 0.7 *
// -60 = -63; then -80 gives -24 - 44.1 = -68.1, and -80 again gives -24 - 47.67 = -71.67.
void TestProximityScanner::smoothing_follows_the_ema()
{
    Rig rig;
    rig.start();
    for (int rssi : {-60, -70, -80, -80})
        rig.advertise_after(0.5, QStringLiteral("Phone"), rssi);

    const QList<Reading> expected{{-60.0, -60}, {-63.0, -70}, {-68.1, -80}, {-71.67, -80}};
    QCOMPARE(rig.readings.size(), expected.size());
    for (int i = 0; i < expected.size(); ++i) {
        // The products are not exact in binary, so the smoothed values are compared within 1e-9.
        // The raw value is an int and has to match exactly.
        QVERIFY2(std::abs(rig.readings[i].smoothed - expected[i].smoothed) < 1e-9,
                 qPrintable(QStringLiteral("reading %1: %2").arg(i).arg(rig.readings[i].smoothed, 0, 'g', 17)));
        QCOMPARE(rig.readings[i].current, expected[i].current);
    }
}

// The EMA has no earlier value to blend with after a start, so the first reading becomes the
// average itself. Starting from 0 instead would give 0.3 * -60 = -18, a strong signal nobody sent.
void TestProximityScanner::first_reading_after_start_is_taken_as_is()
{
    Rig rig;
    rig.start();
    QCOMPARE(rig.start_result, BleError{});
    QVERIFY(rig.monitor->is_running());
    rig.advertise_after(0.1, QStringLiteral("Phone"), -60);
    QCOMPARE(rig.readings.size(), 1);
    QCOMPARE(rig.readings[0].smoothed, -60.0);
    QCOMPARE(rig.readings[0].current, -60);
}

using Steps = QList<QPair<double, int>>; // seconds since the previous advertisement, RSSI

// The rule behind the rows: a period is weak while the EMA is strictly below the threshold; the
// first weak advertisement only notes the time, and a later one locks if at least the delay has
// passed since. A lock or an EMA at or above the threshold forgets the noted time. Time is judged
// when an advertisement arrives, so the gaps in the steps decide the outcome.
void TestProximityScanner::weak_signal_timer_data()
{
    QTest::addColumn<int>("threshold");
    QTest::addColumn<double>("timeout");
    QTest::addColumn<Steps>("steps");
    QTest::addColumn<QStringList>("reasons");

    // The EMA runs -50, -51.5, -54.05 and never nears -70. The 5 s gap is deliberately under the
    // watchdog's 6 s, since the test also expects no dead-loop report.
    QTest::newRow("strong signal never locks") << -70 << 1.0 << Steps{{0, -50}, {1, -55}, {5, -60}} << QStringList{};
    QTest::newRow("equal to the threshold is not weak")
        << -70 << 1.0 << Steps{{0, -70}, {1, -70}, {1, -70}, {5, -70}} << QStringList{};
    // With a delay of 0 the first weak reading would already satisfy "elapsed >= delay" if it were
    // tested. It only begins the period, so the lock comes from the second reading, 0.5 s later,
    // and the reason says 0.5s.
    QTest::newRow("the advertisement that begins a weak period never locks, even with no delay")
        << -70 << 0.0 << Steps{{0, -80}, {0.5, -80}}
        << QStringList{QStringLiteral("Niski sygnał (EMA RSSI: -80.0) przez 0.5s")};
    // The comparison with the delay includes equality: 1.0 s elapsed against a delay of 1.0 s
    // locks. The threshold works the other way round, where equality counts as strong.
    QTest::newRow("elapsed equal to the delay locks")
        << -70 << 1.0 << Steps{{0, -71}, {1, -71}} << QStringList{QStringLiteral("Niski sygnał (EMA RSSI: -71.0) przez 1.0s")};
    // The last reading comes 1 + 0.9 = 1.9 s after the period began, short of the 2 s delay, so
    // the period is still open when the row ends.
    QTest::newRow("elapsed below the delay waits")
        << -70 << 2.0 << Steps{{0, -80}, {1, -80}, {0.9, -80}} << QStringList{};
    // -88, -88 start a weak period; -35 brings the EMA to exactly -70.0,
    // which clears it, so the later weak readings start afresh.
    QTest::newRow("reaching the threshold exactly clears the timer")
        << -70 << 1.0 << Steps{{0, -88}, {0.5, -58}, {0.25, -49}, {0.5, -90}, {0.75, -90}} << QStringList{};
    // The -60 lifts the EMA from -71 to -67.7 and clears the period. The next -80 gives -71.39 and
    // begins a new one at 1.25 s; the reading at 2.0 s is 0.75 s into it, and the one at 2.25 s
    // reaches exactly 1.0 s with an EMA of -75.7811, shown as -75.8.
    QTest::newRow("a strong reading clears the timer")
        << -70 << 1.0 << Steps{{0, -71}, {0.5, -71}, {0.25, -60}, {0.5, -80}, {0.75, -80}, {0.25, -80}}
        << QStringList{QStringLiteral("Niski sygnał (EMA RSSI: -75.8) przez 1.0s")};
    // Locks at 2.0 s and 4.5 s: each lock ends a weak period and the next
    // advertisement only starts another.
    QTest::newRow("consecutive locks are a delay plus one advertisement apart")
        << -70 << 2.0 << Steps{{0, -80}, {0.5, -80}, {0.5, -80}, {0.5, -80}, {0.5, -80}, {0.5, -80},
                               {0.5, -80}, {0.5, -80}, {0.5, -80}, {0.5, -80}}
        << QStringList{QStringLiteral("Niski sygnał (EMA RSSI: -80.0) przez 2.0s"),
                       QStringLiteral("Niski sygnał (EMA RSSI: -80.0) przez 2.0s")};
    // The EMA is -60, -63, -68.1, then -71.67, so only the fourth reading begins the weak period.
    // 3.06 s later it is -74.169, and the reason rounds both numbers: -74.2 and 3.1s. The delay is
    // compared with the unrounded 3.06.
    QTest::newRow("reason shows both values with one decimal")
        << -70 << 3.0 << Steps{{0, -60}, {0.5, -70}, {0.5, -80}, {0.5, -80}, {3.06, -80}}
        << QStringList{QStringLiteral("Niski sygnał (EMA RSSI: -74.2) przez 3.1s")};
}

// Replays one row on a single device and compares the whole list of reasons, so both a missing
// lock and an extra one fail. The empty dead-loop list shows that the locks came from the
// weak-signal timer and not from silence.
void TestProximityScanner::weak_signal_timer()
{
    QFETCH(int, threshold);
    QFETCH(double, timeout);
    QFETCH(Steps, steps);
    QFETCH(QStringList, reasons);

    Rig rig(QStringLiteral("Phone"), threshold, timeout);
    rig.start();
    for (const auto& [seconds, rssi] : steps)
        rig.advertise_after(seconds, QStringLiteral("Phone"), rssi);

    QCOMPARE(rig.locks, reasons);
    QCOMPARE(rig.dead_loops, QStringList{});
    // The observer hears every reading, the locking one included.
    QCOMPARE(rig.readings.size(), steps.size());
}

// Covers the life of one watchdog sleep: armed at the start, gone once it has fired, armed again
// by the next advertisement. The limit is strict, and the steps of 6.0 s and then 0.002 s stand on
// either side of the wake-up at 6.001 s.
void TestProximityScanner::watchdog_fires_after_more_than_six_seconds_once_per_silence()
{
    // Declared before the rig, so capturing is already in place for whatever the monitor prints
    // from its start on, and it outlives the rig at the end of the test.
    CapturedStdout out;
    Rig rig;
    rig.start();

    // Exactly 6.0 s of silence is not more than the limit; a millisecond
    // later it fires, not at some later look.
    rig.clock.advance(6.0);
    QCOMPARE(rig.dead_loops, QStringList{});
    rig.clock.advance(0.002);
    // The reason reads "6.0s > 6.0s" because the measured 6.001 s is rounded to one decimal; the
    // decision itself is made on the unrounded value.
    QCOMPARE(rig.dead_loops, QStringList{QStringLiteral("Utrata sygnału (Watchdog 6.0s > 6.0s)")});
    QCOMPARE(out.lines(), QStringList{QStringLiteral("[Watchdog] DEAD LOOP — urządzenie utracone (6.0s > 6.0s)")});

    // However long the silence, it fires once, and nothing wakes meanwhile.
    QCOMPARE(rig.clock.pending_sleeps(), 0);
    rig.clock.advance(60.0);
    QCOMPARE(rig.dead_loops.size(), 1);

    // An advertisement re-arms it; the next silence fires it again.
    rig.advertise_after(0.5, QStringLiteral("Phone"), -50);
    // Exactly one sleep: the advertisement armed the watchdog again after it had gone idle, and
    // did not leave a second sleep beside the first.
    QCOMPARE(rig.clock.pending_sleeps(), 1);
    rig.clock.advance(6.0);
    QCOMPARE(rig.dead_loops.size(), 1);
    rig.clock.advance(0.002);
    QCOMPARE(rig.dead_loops.size(), 2);
    QCOMPARE(rig.dead_loops.last(), QStringLiteral("Utrata sygnału (Watchdog 6.0s > 6.0s)"));
    QCOMPARE(rig.locks, QStringList{});
    // The device heard again is named once, the second silence logged once.
    QCOMPARE(out.lines(),
             (QStringList{QStringLiteral("[Watchdog] DEAD LOOP — urządzenie utracone (6.0s > 6.0s)"),
                          QStringLiteral("[Core] Śledzone urządzenie „Phone”: adres nieznany, niesparowane."),
                          QStringLiteral("[Watchdog] DEAD LOOP — urządzenie utracone (6.0s > 6.0s)")}));
}

// The four gaps add up to 11.3 s, well over the limit, yet none of them exceeds 6 s by itself. A
// deadline counted from the start would pass at 6.001 s, inside the 5.9 s gap, and the empty
// dead_loops list would no longer hold.
void TestProximityScanner::watchdog_deadline_follows_the_newest_advertisement()
{
    Rig rig;
    rig.start();
    // Heard now and then: each advertisement moves the moment of the
    // silence's end, and one sleep at a time covers it.
    for (const double gap : {2.0, 5.9, 0.1, 3.3}) {
        rig.advertise_after(gap, QStringLiteral("Phone"), -50);
        QCOMPARE(rig.clock.pending_sleeps(), 1);
    }
    QCOMPARE(rig.dead_loops, QStringList{});
    // Stops a millisecond short of the 6.0 s limit; the 0.003 s that follow bring the silence to
    // 6.002 s, past the wake-up at 6.001 s.
    rig.clock.advance(5.999);
    QCOMPARE(rig.dead_loops, QStringList{});
    rig.clock.advance(0.003);
    QCOMPARE(rig.dead_loops, QStringList{QStringLiteral("Utrata sygnału (Watchdog 6.0s > 6.0s)")});
}

// The clock is moved 6.1 s in one go, but the reason still says 6.0s: the sleep ends at its own
// due time within the advance, not at the end of it. The start at 0.96 s, off any whole second,
// shows that the figure is the silence and not the time of day on the clock.
void TestProximityScanner::watchdog_shows_elapsed_with_one_decimal()
{
    CapturedStdout out;
    Rig rig;
    rig.start();
    // It wakes a millisecond past the limit: 6.001 s reads 6.0.
    rig.advertise_after(0.96, QStringLiteral("Phone"), -50);
    rig.clock.advance(6.1);
    QCOMPARE(rig.dead_loops, QStringList{QStringLiteral("Utrata sygnału (Watchdog 6.0s > 6.0s)")});
    QCOMPARE(out.lines(), (QStringList{QStringLiteral("[Core] Śledzone urządzenie „Phone”: adres nieznany, niesparowane."),
                                       QStringLiteral("[Watchdog] DEAD LOOP — urządzenie utracone (6.0s > 6.0s)")}));
}

void TestProximityScanner::timing_holds_from_any_clock_origin_data()
{
    QTest::addColumn<double>("origin");

    // A monotonic clock counts from an arbitrary point, such as the boot or
    // the birth of a time namespace; only differences of readings count.
    QTest::newRow("zero") << 0.0;
    // Keeps all readings of the clock below zero for the whole test, so neither the sign nor a
    // value of 0 can serve as a mark for "no time noted yet".
    QTest::newRow("negative") << -5000.0;
    // Near this size neighbouring doubles lie about 2.4e-7 apart, still far finer than the
    // millisecond the watchdog adds to its limit, so the strict comparison keeps its meaning.
    QTest::newRow("far from zero") << 1'700'000'000.0;
}

// Runs both time rules from each origin. The watchdog fires within the first 7 s; the reading of
// -80 at that moment begins a weak period, and the one a second later locks with 1.0s. The same
// two reasons are expected whatever the origin, since both are differences.
void TestProximityScanner::timing_holds_from_any_clock_origin()
{
    QFETCH(double, origin);

    CapturedStdout out;
    Rig rig(QStringLiteral("Phone"), -70, 1.0, Rig::Callbacks::Both, origin);
    rig.start();
    rig.clock.advance(7.0);
    QCOMPARE(rig.dead_loops, QStringList{QStringLiteral("Utrata sygnału (Watchdog 6.0s > 6.0s)")});

    rig.advertise_after(0.0, QStringLiteral("Phone"), -80);
    rig.advertise_after(1.0, QStringLiteral("Phone"), -80);
    QCOMPARE(rig.locks, QStringList{QStringLiteral("Niski sygnał (EMA RSSI: -80.0) przez 1.0s")});
}

// Shows where a watchdog report goes: to its own callback if there is one, otherwise to the lock
// callback, otherwise nowhere. The enum is stored as an int in the table and cast back by the
// test.
void TestProximityScanner::watchdog_callback_falls_back_data()
{
    QTest::addColumn<int>("callbacks");
    QTest::addColumn<QStringList>("locks");
    QTest::addColumn<QStringList>("dead_loops");

    const QString reason = QStringLiteral("Utrata sygnału (Watchdog 6.0s > 6.0s)");
    QTest::newRow("dead-loop callback set") << int(Rig::Callbacks::Both) << QStringList{} << QStringList{reason};
    QTest::newRow("only the lock callback") << int(Rig::Callbacks::LockOnly) << QStringList{reason} << QStringList{};
    QTest::newRow("neither") << int(Rig::Callbacks::None) << QStringList{} << QStringList{};
}

// 30 s of silence is five times the limit, so a watchdog that armed itself again would show up as
// further entries. The log line is expected in all three rows, even where no callback is there to
// hear the reason.
void TestProximityScanner::watchdog_callback_falls_back()
{
    QFETCH(int, callbacks);
    QFETCH(QStringList, locks);
    QFETCH(QStringList, dead_loops);

    CapturedStdout out;
    Rig rig(QStringLiteral("Phone"), -70, 1.0, Rig::Callbacks(callbacks));
    rig.start();
    rig.clock.advance(30.0);
    QCOMPARE(rig.locks, locks);
    QCOMPARE(rig.dead_loops, dead_loops);
    // Logged once in every case, and fired once.
    QCOMPARE(out.lines(), QStringList{QStringLiteral("[Watchdog] DEAD LOOP — urządzenie utracone (6.0s > 6.0s)")});
}

void TestProximityScanner::silence_does_not_clear_weak_period_or_ema()
{
    CapturedStdout out;
    Rig rig(QStringLiteral("Phone"), -70, 2.0);
    rig.start();
    rig.advertise_after(0.0, QStringLiteral("Phone"), -80); // begins a weak period
    rig.clock.advance(10.0);                                 // the watchdog fires meanwhile
    QCOMPARE(rig.dead_loops.size(), 1);

    // The first advertisement after the silence is still weak and locks at
    // once; the EMA carries on from before the silence.
    rig.advertise_after(0.0, QStringLiteral("Phone"), -60);
    // 0.3 * -60 + 0.7 * -80 = -74, still below -70. Had the silence reset the average, this
    // reading would count as -60, which is strong, and there would be no lock.
    QCOMPARE(rig.readings.last().smoothed, 0.3 * -60 + (1 - 0.3) * -80.0);
    QCOMPARE(rig.locks, QStringList{QStringLiteral("Niski sygnał (EMA RSSI: -74.0) przez 10.0s")});
}

void TestProximityScanner::empty_target_follows_nothing()
{
    CapturedStdout out;
    // The target list holds one empty string; it is not an empty list. So the monitor does have a
    // name to compare with, and has to refuse it.
    Rig rig(QString{});
    rig.start();
    // An absent name, an empty one and an ordinary one. The second is equal to the target as a
    // string and still must not match, or any device advertising an empty name would be followed.
    for (const auto& name : {std::optional<QString>{}, std::optional<QString>{QString{}},
                             std::optional<QString>{QStringLiteral("Phone")}})
        rig.advertise_after(0.5, name, -40);
    QVERIFY(rig.readings.isEmpty());

    // Nothing is ever heard, so the watchdog fires once, just after 6 s.
    rig.clock.advance(30.0);
    QCOMPARE(rig.dead_loops, QStringList{QStringLiteral("Utrata sygnału (Watchdog 6.0s > 6.0s)")});
}

// Names are compared as whole strings: no folding of case, trimming, prefix match or loss of
// diacritics. The rows with quotes, a backslash or control characters show that escaping is a
// matter for the log and does not alter the comparison.
void TestProximityScanner::names_match_only_exactly_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<std::optional<QString>>("name");
    QTest::addColumn<bool>("matches");

    const QString quoted = QStringLiteral("Pho\"ne\\ 1");
    const QString polish = QStringLiteral("Zegarek Żółwia");
    const QString control = QStringLiteral("Tab\there\x01");
    // The last character lies outside the basic plane and takes two UTF-16 units in a QString, so
    // this row fails if names are cut or compared by single characters somewhere along the way.
    const QString emoji = QStringLiteral("Mój 😀");
    QTest::newRow("same name") << QStringLiteral("Phone") << std::optional<QString>(QStringLiteral("Phone")) << true;
    QTest::newRow("no name") << QStringLiteral("Phone") << std::optional<QString>() << false;
    QTest::newRow("empty name") << QStringLiteral("Phone") << std::optional<QString>(QString()) << false;
    QTest::newRow("other case") << QStringLiteral("Phone") << std::optional<QString>(QStringLiteral("phone")) << false;
    QTest::newRow("trailing blank") << QStringLiteral("Phone") << std::optional<QString>(QStringLiteral("Phone ")) << false;
    QTest::newRow("prefix") << QStringLiteral("Phone") << std::optional<QString>(QStringLiteral("Phon")) << false;
    QTest::newRow("quotes and backslash") << quoted << std::optional<QString>(quoted) << true;
    QTest::newRow("letters outside ASCII") << polish << std::optional<QString>(polish) << true;
    QTest::newRow("letters without diacritics differ")
        << polish << std::optional<QString>(QStringLiteral("Zegarek Zolwia")) << false;
    QTest::newRow("control characters") << control << std::optional<QString>(control) << true;
    QTest::newRow("above U+FFFF") << emoji << std::optional<QString>(emoji) << true;
}

// One reading at -50 is enough, as the observer is called only for a followed device; the number
// of readings is therefore the answer to whether the name matched.
void TestProximityScanner::names_match_only_exactly()
{
    QFETCH(QString, target);
    QFETCH(std::optional<QString>, name);
    QFETCH(bool, matches);

    Rig rig(target);
    rig.start();
    rig.advertise_after(0.5, name, -50);
    QCOMPARE(rig.readings.size(), matches ? 1 : 0);
}

namespace {

// Builds an advertisement with the pairing facts a backend would add. The RSSI is fixed at -50,
// above the default threshold of -70, so a test using it sees no weak-signal lock and any reason
// it finds comes from the watchdog.
Advertisement from_sender(std::optional<QString> name, bool paired, std::optional<QString> alias,
                          bool name_of_paired, const QString& address = QStringLiteral("AA:BB:CC:DD:EE:01"))
{
    Advertisement advertisement{std::move(name), -50};
    advertisement.address = address;
    advertisement.paired = paired;
    advertisement.alias = std::move(alias);
    advertisement.name_of_paired = name_of_paired;
    return advertisement;
}

// Steps of a run with several devices: "read NAME RSSI" (an advertisement),
// "sender NAME ADDRESS paired|unpaired|impostor RSSI", "wait SECONDS", and
// checks: "locks N", "dead N", "away yes|no", "ema NAME VALUE" (the latest
// reading of that device), "reason TEXT" (the latest lock's reason),
// "notices N", "notice NAME ADDRESS paired|unpaired first|changed" (the
// latest), "logged TEXT" (lines of the run containing TEXT, as "N TEXT").
void run_steps(Rig& rig, const QStringList& steps, const CapturedStdout& out)
{
    // Anything other than "yes" counts as no, so a misspelt expectation in a table reads as "no"
    // and is not reported as unknown, unlike a misspelt step word.
    const auto yes = [](const QString& word) { return word == QLatin1String("yes"); };
    for (const QString& step : steps) {
        const QStringList parts = step.split(QLatin1Char(' '));
        const QString& word = parts[0];
        const QString last = parts.last();
        const QString at = QStringLiteral("at \"%1\": ").arg(step);
        if (word == QLatin1String("read")) {
            // The fake delivers the advertisement during the call, so a grown list means this
            // device was followed. Without the check, an ignored advertisement would store the
            // newest value of some other device under this name.
            const qsizetype before = rig.readings.size();
            rig.ble.advertise(parts[1], last.toInt());
            if (rig.readings.size() > before)
                rig.ema_of[parts[1]] = rig.readings.last().smoothed;
        } else if (word == QLatin1String("sender")) {
            Advertisement advertisement{parts[1], last.toInt()};
            advertisement.address = parts[2];
            // The third word sets two flags: "paired" is a paired sender, "impostor" an unpaired
            // one whose name belongs to a paired device, and "unpaired" leaves both flags false.
            // These steps do not update ema_of, so "ema" checks need "read" steps before them.
            advertisement.paired = parts[3] == QLatin1String("paired");
            advertisement.name_of_paired = parts[3] == QLatin1String("impostor");
            rig.ble.advertise(advertisement);
        } else if (word == QLatin1String("wait")) {
            rig.clock.advance(last.toDouble());
        } else if (word == QLatin1String("locks")) {
            QVERIFY2(rig.locks.size() == last.toInt(), qPrintable(at + rig.locks.join(u'|')));
        } else if (word == QLatin1String("dead")) {
            QVERIFY2(rig.dead_loops.size() == last.toInt(), qPrintable(at + rig.dead_loops.join(u'|')));
        } else if (word == QLatin1String("away")) {
            QVERIFY2(rig.monitor->is_away() == yes(last), qPrintable(at));
        } else if (word == QLatin1String("ema")) {
            // Looks the name up without inserting it. The indexing operator of a non-const QHash
            // would add a value of 0.0 for an unknown name and hide that the device was never
            // heard.
            const auto it = rig.ema_of.constFind(parts[1]);
            QVERIFY2(it != rig.ema_of.constEnd(), qPrintable(at + QStringLiteral("never heard")));
            QVERIFY2(std::abs(*it - last.toDouble()) < 1e-9, qPrintable(at + QString::number(*it, 'g', 17)));
        } else if (word == QLatin1String("reason")) {
            // The reason contains blanks, so it is taken as everything after the step word and not
            // from the split parts. It must equal the latest lock in full.
            const QString reason = step.mid(word.size() + 1);
            QVERIFY2(!rig.locks.isEmpty() && rig.locks.last() == reason, qPrintable(at + rig.locks.join(u'|')));
        } else if (word == QLatin1String("notices")) {
            QVERIFY2(rig.notices.size() == last.toInt(), qPrintable(at + QString::number(rig.notices.size())));
        } else if (word == QLatin1String("notice")) {
            // For "notice Phone AA:AA:AA:AA:AA:01 paired first" this gives the target, then the
            // sender as address and pairing, then changed = false. The whole notice is compared,
            // so a wrong pairing flag fails as surely as a wrong address.
            const ProximityScanner::FollowedNotice expected{
                parts[1], {parts[2], parts[3] == QLatin1String("paired")}, last == QLatin1String("changed")};
            QVERIFY2(!rig.notices.isEmpty() && rig.notices.last() == expected, qPrintable(at));
        } else if (word == QLatin1String("logged")) {
            // The text searched for starts at the third word and runs to the end of the step,
            // blanks included. It only has to occur somewhere in a line, and the count covers all
            // output since the run began.
            const QString text = step.section(QLatin1Char(' '), 2);
            const qsizetype count = out.lines().filter(text).size();
            QVERIFY2(count == parts[1].toInt(), qPrintable(at + out.lines().join(u'|')));
        } else {
            // A mistyped step fails the row instead of being skipped. By default the QTest macros
            // leave only the function they stand in, so a caller of run_steps goes on with its own
            // code after a failed step and has to cope with lists that are shorter than planned.
            QFAIL(qPrintable(QStringLiteral("unknown step: ") + step));
        }
    }
}

} // namespace

// The rows spell out the choice. A paired device is followed if either its name or its alias
// equals the target. An unpaired one is followed only by its name, and only if no paired device
// holds that name; if one does, it is ignored with a log line. An empty target matches neither
// way.
void TestProximityScanner::pairing_decides_which_device_is_followed_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<Advertisement>("advertisement");
    QTest::addColumn<bool>("followed");
    QTest::addColumn<bool>("logged");

    const QString phone = QStringLiteral("Phone");
    const std::optional<QString> none;
    QTest::newRow("paired, by its name") << phone << from_sender(phone, true, phone, false) << true << false;
    QTest::newRow("paired, by the alias it shows")
        << phone << from_sender(QStringLiteral("iPhone"), true, phone, false) << true << false;
    // A paired device may send no name in its advertisement. The alias then has to be enough, or
    // the device would seem to vanish whenever it left its name out.
    QTest::newRow("paired, silent about its name, by its alias") << phone << from_sender(none, true, phone, false)
                                                                 << true << false;
    QTest::newRow("paired, by neither") << phone
                                        << from_sender(QStringLiteral("iPhone"), true, QStringLiteral("Ania"), false)
                                        << false << false;
    QTest::newRow("paired, empty target") << QString() << from_sender(QString(), true, QString(), false) << false
                                          << false;
    QTest::newRow("unpaired, a paired device has the name") << phone << from_sender(phone, false, none, true) << false
                                                            << true;
    QTest::newRow("unpaired, no paired device has the name") << phone << from_sender(phone, false, none, false)
                                                             << true << false;
    // The name differs from the target, so it is left out of the log although name_of_paired is
    // set. Only a sender that uses a followed name is worth a line; otherwise every neighbour's
    // device would fill the log.
    QTest::newRow("unpaired, other name") << phone << from_sender(QStringLiteral("Watch"), false, none, true) << false
                                          << false;
    QTest::newRow("unpaired, an alias does not count") << phone << from_sender(none, false, phone, false) << false
                                                       << false;
}

void TestProximityScanner::pairing_decides_which_device_is_followed()
{
    QFETCH(QString, target);
    QFETCH(Advertisement, advertisement);
    QFETCH(bool, followed);
    QFETCH(bool, logged);

    CapturedStdout out;
    Rig rig(target);
    rig.start();
    rig.clock.advance(0.5);
    rig.ble.advertise(advertisement);
    QCOMPARE(rig.readings.size(), followed ? 1 : 0);
    const QStringList lines = out.lines().filter(QStringLiteral("Pomijam"));
    QCOMPARE(lines.size(), logged ? 1 : 0);

    // An ignored device does not re-arm the watchdog: silence of the
    // followed device locks as if nobody were there.
    rig.clock.advance(3.0);
    rig.ble.advertise(advertisement);
    // The second advertisement came at 3.5 s and this ends at 7.1 s. If it was followed, the
    // silence is only 3.6 s and nothing fires; if it was ignored, the watchdog still counts from
    // the start and fired at 6.001 s.
    rig.clock.advance(3.6);
    QCOMPARE(rig.dead_loops.size(), followed ? 0 : 1);
}

// Lines about ignored senders are remembered by address within a run, so three rounds from the
// same three addresses give three lines and not nine. The number of lines is also bounded, which
// keeps a sender with ever new addresses from flooding the log.
void TestProximityScanner::ignored_devices_are_logged_once_each()
{
    CapturedStdout out;
    Rig rig(QStringLiteral("Mój telefon"));
    rig.start();
    const auto impostor = [](const QString& address) {
        return from_sender(QStringLiteral("Mój telefon"), false, std::nullopt, true, address);
    };
    const auto line = [](const QString& address) {
        return QStringLiteral("[Core] Pomijam urządzenie %1 o nazwie „Mój telefon”: nie jest sparowane z tym "
                              "komputerem, a sparowane urządzenie ma tę nazwę.")
            .arg(address);
    };
    for (int i = 0; i < 3; ++i) {
        rig.ble.advertise(impostor(QStringLiteral("AA:BB:CC:DD:EE:02")));
        rig.ble.advertise(impostor(QStringLiteral("AA:BB:CC:DD:EE:03")));
        // What the backend passes on is escaped all the same.
        rig.ble.advertise(impostor(QStringLiteral("AA:BB\n:CC\x1b")));
    }
    QVERIFY(rig.readings.isEmpty());
    QCOMPARE(out.lines().filter(QStringLiteral("Pomijam")),
             (QStringList{line(QStringLiteral("AA:BB:CC:DD:EE:02")), line(QStringLiteral("AA:BB:CC:DD:EE:03")),
                          line(QStringLiteral("AA:BB\\n:CC\\x1b"))}));

    // A sender that changes its address at every advertisement fills the
    // log only up to a bound, and says so once.
    for (int i = 0; i < 40; ++i)
        rig.ble.advertise(impostor(QStringLiteral("11:22:33:44:55:%1").arg(i, 2, 10, QLatin1Char('0'))));
    // Three lines from the first loop leave room for 13 of the 40 new addresses, 16 in all. The
    // closing message is not counted here: it has "pomijam" in lower case, and the filter
    // distinguishes case.
    QCOMPARE(out.lines().filter(QStringLiteral("Pomijam")).size(), 16);
    QCOMPARE(out.lines().filter(QStringLiteral("Kolejne niesparowane")),
             QStringList{QStringLiteral("[Core] Kolejne niesparowane urządzenia o nazwie „Mój telefon” pomijam bez "
                                        "wpisu w dzienniku.")});
    QVERIFY(rig.readings.isEmpty());

    // A new run logs afresh.
    rig.stop();
    rig.start();
    rig.ble.advertise(impostor(QStringLiteral("AA:BB:CC:DD:EE:02")));
    // The captured output covers both runs, hence two lines: one before the stop and one after.
    // The restart has to forget the remembered addresses as well as the bound, which the first run
    // had used up.
    QCOMPARE(out.lines().filter(QStringLiteral("EE:02")).size(), 2);
}

// Values outside the usual range of signal strengths, even positive ones, are neither clamped nor
// dropped. The second average is 0.3 * -200 + 0.7 * 20 = -60 + 14 = -46, so both extremes go into
// the EMA in full.
void TestProximityScanner::unusual_rssi_values_pass_unchanged()
{
    Rig rig;
    rig.start();
    rig.advertise_after(0.5, QStringLiteral("Phone"), 20);
    rig.advertise_after(0.5, QStringLiteral("Phone"), -200);
    QCOMPARE(rig.readings.size(), 2);
    QCOMPARE(rig.readings[0].smoothed, 20.0);
    QCOMPARE(rig.readings[0].current, 20);
    QCOMPARE(rig.readings[1].current, -200);
    QCOMPARE(rig.readings[1].smoothed, 0.3 * -200 + (1 - 0.3) * 20.0);
}

// A stop has to end two things, the backend's scan and the watchdog's sleep. If the sleep were
// left behind, it would wake at 6.001 s and report a lost device for a monitor nobody is running.
void TestProximityScanner::stop_cancels_watchdog_and_stops_scan()
{
    Rig rig;
    rig.start();
    QCOMPARE(rig.ble.running_scans(), 1);
    QCOMPARE(rig.clock.pending_sleeps(), 1);

    QCOMPARE(rig.stop(), BleError{});
    QVERIFY(!rig.monitor->is_running());
    QCOMPARE(rig.ble.running_scans(), 0);
    QCOMPARE(rig.clock.pending_sleeps(), 0);
    rig.clock.advance(30.0);
    QCOMPARE(rig.dead_loops, QStringList{});
    QCOMPARE(rig.ble.events(), (QStringList{QStringLiteral("create 1"), QStringLiteral("start 1"), QStringLiteral("stop 1")}));

    // A failing stop hands its error on.
    rig.ble.set_stop_error(QStringLiteral("adapter gone"));
    // The monitor is already stopped at this point, and the backend's error still reaches the
    // caller: a second stop is not answered with success without asking the scanner.
    QCOMPARE(rig.stop(), BleError(QStringLiteral("adapter gone")));
}

void TestProximityScanner::stop_then_start_begins_afresh()
{
    Rig rig(QStringLiteral("Phone"), -70, 1.0);
    rig.start();
    rig.advertise_after(0.0, QStringLiteral("Phone"), -80); // weak period begins
    rig.stop();

    rig.clock.advance(5.0);
    rig.start();
    QCOMPARE(rig.ble.running_scans(), 1);
    // The EMA restarts from the next reading, and the timer is idle: this
    // weak reading, 5 s after the first, begins a new period instead of locking.
    rig.advertise_after(0.0, QStringLiteral("Phone"), -90);
    // With the old average kept this would be 0.3 * -90 + 0.7 * -80 = -83. A plain -90 shows that
    // the smoothing began anew.
    QCOMPARE(rig.readings.last().smoothed, -90.0);
    QCOMPARE(rig.locks, QStringList{});
    rig.advertise_after(1.0, QStringLiteral("Phone"), -90);
    // The new period began with the previous reading, so this one is exactly 1.0 s into it and
    // locks. It shows that the restart reset the timer without disabling it.
    QCOMPARE(rig.locks.size(), 1);

    // The watchdog counts from the new start.
    rig.clock.advance(6.0);
    QCOMPARE(rig.dead_loops, QStringList{});
    rig.clock.advance(0.002);
    QCOMPARE(rig.dead_loops.size(), 1);
}

// Covers a stop that arrives between asking for a scan and hearing that it runs. The monitor
// counts as running from the request on, so the stop is accepted; the late answer must then not
// bring the monitor back to life.
void TestProximityScanner::stop_while_start_awaits_scan()
{
    Rig rig;
    // Makes the backend keep its answer to a start until release_starts(), which is the only way
    // here to get in between the request and its completion.
    rig.ble.set_hold_starts(true);
    rig.start();
    QCOMPARE(rig.start_result, BleError(QStringLiteral("not finished")));
    QVERIFY(rig.monitor->is_running());

    rig.stop();
    QVERIFY(!rig.monitor->is_running());
    rig.ble.release_starts();

    // The start finishes, but the watchdog it creates ends without a pass.
    QCOMPARE(rig.start_result, BleError{});
    QCOMPARE(rig.clock.pending_sleeps(), 0);
    rig.clock.advance(30.0);
    QCOMPARE(rig.dead_loops, QStringList{});
    QCOMPARE(rig.locks, QStringList{});
}

// The watchdog belongs to a scan that runs. If the scan cannot start, the caller gets the error,
// and neither a sleep nor a log line may follow, or 6 s later the failure would look like a device
// that went away.
void TestProximityScanner::failing_start_leaves_no_watchdog()
{
    CapturedStdout out;
    Rig rig;
    rig.ble.set_start_error(QStringLiteral("Usługa Bluetooth nie działa"));
    rig.start();
    QCOMPARE(rig.start_result, BleError(QStringLiteral("Usługa Bluetooth nie działa")));
    QCOMPARE(rig.clock.pending_sleeps(), 0);
    rig.clock.advance(30.0);
    QCOMPARE(rig.dead_loops, QStringList{});
    QCOMPARE(out.lines(), QStringList{});
    // A stop still works on the failed monitor.
    QCOMPARE(rig.stop(), BleError{});
    QVERIFY(!rig.monitor->is_running());
}

// A calibration pauses the monitor and resumes it with what the user now
// chose. Each step is a word with its arguments (the device is "Phone"
// unless named):
//   read [NAME] N     the scan delivers an advertisement of N dBm
//   late N            a reading reaches the monitor without its scan
//   wait S            S seconds pass
//   pause [fails]     the monitor pauses (its scan's stop fails)
//   resume [NAME THRESHOLD TIMEOUT]   the claimed pause ends, with the same
//                     or another watch
//   claim yes|no      whether claiming the pause finds the monitor paused
//   locks N / dead N  weak-signal locks and watchdog locks so far
//   ema X             the newest reading's smoothed value
//   readings N        readings reported so far
//   paused / running / away  yes|no
//   sleeps N / scans N        pending sleeps, running scans
//   events ...        the scans' events so far
void TestProximityScanner::pause_and_resume_data()
{
    QTest::addColumn<QStringList>("steps");

    // As fresh as a new monitor: each row holds what a monitor made anew
    // would not carry over from before the pause.
    QTest::newRow("smoothing starts over")
        << QStringList{"read -50", "read -50", "pause", "wait 5", "resume", "read -90", "ema -90", "locks 0"};
    // The two weak readings lie 5 s apart with a delay of 1 s, so a period kept across the pause
    // would lock at the first reading after the resume. The lock one second later shows that the
    // timer works again.
    QTest::newRow("a weak period begun before the pause does not count")
        << QStringList{"read -80", "pause", "wait 5", "resume", "read -90", "locks 0", "wait 1", "read -90",
                       "locks 1"};
    QTest::newRow("the watchdog counts from the resume")
        << QStringList{"read -50", "wait 3", "pause", "wait 5", "resume", "wait 6", "dead 0", "wait 0.002", "dead 1"};
    // Being away and having fired are both states that could survive a pause. After the resume the
    // monitor is no longer away and a full silence is needed again, so the second report comes
    // 6.001 s after the resume.
    QTest::newRow("a watchdog that fired before the pause watches again")
        << QStringList{"read -50", "wait 6.5", "dead 1", "away yes", "pause", "resume", "away no", "wait 6.002",
                       "dead 2"};

    // Paused, it asks for nothing, however long the pause.
    QTest::newRow("paused: no watchdog, no readings, not away")
        << QStringList{"read -95", "wait 1", "read -95", "locks 1", "away yes", "pause", "paused yes",
                       "running no",  "away no",  "sleeps 0", "scans 0", "late -95",  "wait 600",  "late -95",
                       "locks 1",  "dead 0",   "readings 2"};
    // The first claim takes the pause and the second finds nothing left to claim, so of two
    // callers only one would go on to resume. The events show a new scan, number 2, being created;
    // the stopped one is not started again.
    QTest::newRow("the scan stops at the pause and a new one runs at the resume")
        << QStringList{"pause", "events create 1,start 1,stop 1", "claim yes", "claim no", "resume", "paused no",
                       "running yes", "scans 1", "sleeps 1", "events create 1,start 1,stop 1,create 2,start 2"};
    // The error of the failed stop is handed to the caller, but the monitor has let go of its scan
    // and its watchdog anyway. The resume must work from there exactly as after a stop that
    // succeeded.
    QTest::newRow("a pause whose scan does not stop is still a pause")
        << QStringList{"pause fails", "paused yes", "running no", "sleeps 0", "resume", "running yes", "sleeps 1"};

    // The resumed monitor watches what the user chose meanwhile.
    QTest::newRow("resumed with another device, threshold and delay")
        << QStringList{"read -50", "pause", "resume Watch -40 2", "read -95",  "readings 1", "read Watch -50",
                       "readings 2", "ema -50",  "wait 1.5",          "read Watch -50", "locks 0", "wait 0.5",
                       "read Watch -50", "locks 1"};
}

// Every row begins with a monitor already running, which is why no table has a start step and why
// the expected events begin with "create 1,start 1".
void TestProximityScanner::pause_and_resume()
{
    QFETCH(QStringList, steps);

    CapturedStdout out;
    Rig rig;
    rig.start();
    QCOMPARE(rig.start_result, BleError{});
    const auto yes = [](const QString& word) { return word == QLatin1String("yes"); };
    for (const QString& step : steps) {
        const QStringList parts = step.split(QLatin1Char(' '));
        const QString& word = parts[0];
        const QString last = parts.last();
        const QString at = QStringLiteral("at \"%1\"").arg(step);
        if (word == QLatin1String("read")) {
            rig.ble.advertise(parts.size() > 2 ? parts[1] : QStringLiteral("Phone"), last.toInt());
        } else if (word == QLatin1String("late")) {
            // Calls the monitor directly, as a reading would arrive that was already on its way
            // when the scan stopped. The fake scanner cannot play this part, since its scan is no
            // longer running.
            rig.monitor->detection_callback(Advertisement(QStringLiteral("Phone"), last.toInt()));
        } else if (word == QLatin1String("wait")) {
            rig.clock.advance(last.toDouble());
        } else if (word == QLatin1String("pause")) {
            const bool fails = last == QLatin1String("fails");
            if (fails)
                rig.ble.set_stop_error(QStringLiteral("adapter gone"));
            BleError result = QStringLiteral("not finished");
            rig.monitor->pause([&result](const BleError& error) { result = error; });
            // A failing stop has to come back through the callback of pause(), which is compared
            // here at once; the state the monitor ended up in is left to the steps that follow.
            QVERIFY2(result == (fails ? BleError(QStringLiteral("adapter gone")) : BleError{}), qPrintable(at));
            // Cleared after every pause, so the error applies to that one stop and later steps
            // meet a backend that works.
            rig.ble.set_stop_error(BleError{});
        } else if (word == QLatin1String("resume")) {
            // The same name, threshold and delay as the defaults of Rig, so a bare "resume" goes
            // on with the same watch. Changing the defaults in one place only would turn it into a
            // change of watch.
            ProximityScanner::Watch watch{QStringLiteral("Phone"), -70, 1.0};
            if (parts.size() == 4)
                watch = {parts[1], parts[2].toInt(), parts[3].toDouble()};
            // A pause has to be claimed before it is resumed. The answer is not checked, because
            // in a row with its own "claim" steps the pause is already taken and this call finds
            // nothing.
            rig.monitor->claim_pause();
            BleError result = QStringLiteral("not finished");
            rig.monitor->resume(watch, [&result](const BleError& error) { result = error; });
            QVERIFY2(result == BleError{}, qPrintable(at));
        } else if (word == QLatin1String("claim")) {
            QVERIFY2(rig.monitor->claim_pause() == yes(last), qPrintable(at));
        } else if (word == QLatin1String("locks")) {
            QVERIFY2(rig.locks.size() == last.toInt(), qPrintable(at + rig.locks.join(u'|')));
        } else if (word == QLatin1String("dead")) {
            QVERIFY2(rig.dead_loops.size() == last.toInt(), qPrintable(at + rig.dead_loops.join(u'|')));
        } else if (word == QLatin1String("ema")) {
            // Compared exactly, which holds only because the rows use it right after the first
            // reading of a run, where the average is the reading itself. A blended value would
            // need a tolerance, as in run_steps.
            QVERIFY2(!rig.readings.isEmpty() && rig.readings.last().smoothed == last.toDouble(), qPrintable(at));
        } else if (word == QLatin1String("readings")) {
            QVERIFY2(rig.readings.size() == last.toInt(), qPrintable(at));
        } else if (word == QLatin1String("paused")) {
            QVERIFY2(rig.monitor->is_paused() == yes(last), qPrintable(at));
        } else if (word == QLatin1String("running")) {
            QVERIFY2(rig.monitor->is_running() == yes(last), qPrintable(at));
        } else if (word == QLatin1String("away")) {
            QVERIFY2(rig.monitor->is_away() == yes(last), qPrintable(at));
        } else if (word == QLatin1String("sleeps")) {
            QVERIFY2(rig.clock.pending_sleeps() == last.toInt(), qPrintable(at));
        } else if (word == QLatin1String("scans")) {
            QVERIFY2(rig.ble.running_scans() == last.toInt(), qPrintable(at));
        } else if (word == QLatin1String("events")) {
            // The list has blanks inside its entries, so it is cut out of the whole step and split
            // at the commas: "create 1,start 1" becomes two events.
            const QStringList expected = step.mid(word.size() + 1).split(QLatin1Char(','));
            QVERIFY2(rig.ble.events() == expected, qPrintable(at + rig.ble.events().join(u',')));
        } else {
            QFAIL(qPrintable(QStringLiteral("unknown step: ") + step));
        }
    }
}

void TestProximityScanner::several_devices_data()
{
    QTest::addColumn<QStringList>("steps");

    // Threshold -70, delay 1 s, devices Phone and Watch.
    QTest::newRow("any near keeps the session open")
        << QStringList{"read Phone -90", "read Watch -50", "wait 1", "read Phone -90", "wait 1", "read Phone -90",
                       "wait 1", "read Phone -90", "locks 0", "away no"};
    // The strongest of -90 and -75 is -75, still below -70, so the weak period holds. It began at
    // 0 s, and the reading at 1.0 s locks. The reason names -75.0, the best signal there was, not
    // the last or the weakest.
    QTest::newRow("all weak: the strongest decides and is the reason")
        << QStringList{"read Phone -90", "read Watch -75", "wait 0.5", "read Watch -75", "locks 0", "wait 0.5",
                       "read Watch -75", "locks 1", "reason Niski sygnał (EMA RSSI: -75.0) przez 1.0s", "away yes"};
    // -10 lifts the Watch from -90 to 0.3 * -10 + 0.7 * -90 = -66, above -70, and ends the period
    // begun at 0 s. The Phone's reading at 1.4 s would lock otherwise; it does not, since the
    // Watch still counts as near.
    QTest::newRow("one turning strong ends the weak period")
        << QStringList{"read Phone -90", "read Watch -90", "wait 0.9", "read Watch -10", "wait 0.5",
                       "read Phone -90", "locks 0", "away no"};
    // The Watch was last heard at 0 s. At 6.5 s its -50 has expired, only the Phone's -90 is left,
    // and a weak period begins; it locks at 7.5 s. The Phone is never silent for more than 3.5 s,
    // so the watchdog has no part in it.
    QTest::newRow("a strong value silent past 6 s no longer counts")
        << QStringList{"read Watch -50", "read Phone -90", "wait 3", "read Phone -90", "wait 3.5", "read Phone -90",
                       "locks 0", "wait 1", "read Phone -90", "locks 1", "dead 0"};
    // The limit for an old value is strict, like the watchdog's: at exactly 6 s the -50 of the
    // Watch still counts. The second reading at the same moment shows that the answer does not
    // depend on how often it is asked.
    QTest::newRow("a strong value silent exactly 6 s still counts")
        << QStringList{"read Watch -50", "read Phone -90", "wait 3", "read Phone -90", "wait 3", "read Phone -90",
                       "wait 0", "read Phone -90", "locks 0", "away no"};
    // The readings are interleaved to show that each name has its own average: the Phone goes from
    // -60 to -63 and the Watch from -80 to -83. One shared average would blend the Watch's -80
    // into the Phone's -60.
    QTest::newRow("each device smooths on its own")
        << QStringList{"read Phone -60", "read Watch -80", "read Phone -70", "ema Phone -63", "ema Watch -80",
                       "read Watch -90", "ema Watch -83", "ema Phone -63"};
    // The Phone is silent for 10 s in all, but the Watch is heard every 2 s. The watchdog stands
    // for the silence of all followed devices together, so one that was switched off does not lock
    // the session.
    QTest::newRow("one silent while the other is heard: no watchdog lock")
        << QStringList{"read Phone -50", "read Watch -50", "wait 2", "read Watch -50", "wait 2", "read Watch -50",
                       "wait 2", "read Watch -50", "wait 2", "read Watch -50", "wait 2", "read Watch -50",
                       "dead 0", "locks 0", "away no"};
    // The Watch is heard at 3 s, so the limit is reached at 9 s and the report comes at 9.001 s.
    // Counted from the Phone it would already have come at 6.001 s, within the 5 s wait, and "dead
    // 0" would fail.
    QTest::newRow("all silent: exactly one watchdog lock, counted from the last heard")
        << QStringList{"read Phone -50", "wait 3", "read Watch -50", "wait 5", "dead 0", "wait 1", "dead 0",
                       "wait 0.002", "dead 1", "away yes", "wait 60", "dead 1", "locks 0"};
    QTest::newRow("either heard again re-arms the watchdog")
        << QStringList{"read Phone -50", "read Watch -50", "wait 6.002", "dead 1", "read Watch -50", "away no",
                       "wait 6.002", "dead 2"};
    QTest::newRow("never heard at all: one watchdog lock")
        << QStringList{"wait 6.002", "dead 1", "wait 30", "dead 1"};
    QTest::newRow("an unpaired namesake of a paired device is ignored for each name")
        << QStringList{"sender Watch 11:11:11:11:11:11 impostor -40", "sender Phone 22:22:22:22:22:22 impostor -40",
                       "notices 0", "wait 6.002", "dead 1",
                       "logged 1 Pomijam urządzenie 11:11:11:11:11:11 o nazwie „Watch”",
                       "logged 1 Pomijam urządzenie 22:22:22:22:22:22 o nazwie „Phone”"};
}

// Time starts at the start of the monitor, with both names followed and neither heard yet. The
// output is captured because some rows count lines in the log.
void TestProximityScanner::several_devices()
{
    QFETCH(QStringList, steps);

    CapturedStdout out;
    Rig rig(QStringList{QStringLiteral("Phone"), QStringLiteral("Watch")});
    rig.start();
    QCOMPARE(rig.start_result, BleError{});
    run_steps(rig, steps, out);
}

void TestProximityScanner::followed_device_notice_data()
{
    QTest::addColumn<QStringList>("targets");
    QTest::addColumn<QStringList>("steps");

    const QStringList phone{QStringLiteral("Phone")};
    const QStringList both{QStringLiteral("Phone"), QStringLiteral("Watch")};
    const QString first_line = QStringLiteral("[Core] Śledzone urządzenie „Phone”: adres AA:AA:AA:AA:AA:01, sparowane.");
    QTest::newRow("first heard: one notice, one line")
        << phone
        << QStringList{"notices 0", "sender Phone AA:AA:AA:AA:AA:01 paired -50", "notices 1",
                       "notice Phone AA:AA:AA:AA:AA:01 paired first", "logged 1 " + first_line,
                       "sender Phone AA:AA:AA:AA:AA:01 paired -55", "wait 2",
                       "sender Phone AA:AA:AA:AA:AA:01 paired -52", "notices 1", "logged 1 Śledzone"};
    QTest::newRow("the paired phone's new private address: same identity, no notice")
        << phone
        << QStringList{"sender Phone AA:AA:AA:AA:AA:01 paired -50",
                       // BlueZ reports a paired device by its identity address;
                       // an advertisement from an address it did not resolve
                       // is a stranger with the name, and is ignored.
                       "sender Phone 7A:11:22:33:44:55 impostor -40", "wait 1",
                       "sender Phone AA:AA:AA:AA:AA:01 paired -50", "notices 1", "logged 1 Śledzone",
                       "logged 1 Pomijam urządzenie 7A:11:22:33:44:55"};
    // Both senders are unpaired and no paired device holds the name, so both are followed. What
    // tells them apart is the address, and the second one is announced as a change rather than as
    // a first hearing.
    QTest::newRow("another sender: a changed notice")
        << phone
        << QStringList{"sender Phone 4C:00:00:00:00:01 unpaired -50", "sender Phone 4C:00:00:00:00:02 unpaired -50",
                       "notices 2", "notice Phone 4C:00:00:00:00:02 unpaired changed",
                       "logged 1 [Core] Śledzone urządzenie „Phone” nadaje teraz z innego nadajnika: adres "
                       "4C:00:00:00:00:02, niesparowane."};
    // A sender is identified by its address and its pairing together, so becoming paired counts as
    // a change although the address stays the same.
    QTest::newRow("the same address now paired: a changed notice")
        << phone
        << QStringList{"sender Phone AA:AA:AA:AA:AA:01 unpaired -50", "sender Phone AA:AA:AA:AA:AA:01 paired -50",
                       "notices 2", "notice Phone AA:AA:AA:AA:AA:01 paired changed"};
    // The last sender is kept for each name. The Watch gets a first notice and one change, hence
    // two log lines, and the Phone, heard three times from one address, keeps to one. A single
    // memory for both names would report a change at every turn.
    QTest::newRow("several: once per device, and a change of one only")
        << both
        << QStringList{"sender Phone AA:AA:AA:AA:AA:01 paired -50", "sender Watch BB:BB:BB:BB:BB:01 unpaired -60",
                       "notices 2", "notice Watch BB:BB:BB:BB:BB:01 unpaired first",
                       "sender Phone AA:AA:AA:AA:AA:01 paired -50", "sender Watch BB:BB:BB:BB:BB:01 unpaired -60",
                       "notices 2", "sender Watch BB:BB:BB:BB:BB:02 unpaired -60", "notices 3",
                       "notice Watch BB:BB:BB:BB:BB:02 unpaired changed", "sender Phone AA:AA:AA:AA:AA:01 paired -50",
                       "notices 3", "logged 2 „Watch”", "logged 1 „Phone”"};
    // The name holds an escape sequence that a terminal would obey. The log has to show it as the
    // visible text \x1b, while matching still uses the raw name. It has no blanks, since the steps
    // are split at them.
    QTest::newRow("names are escaped in the line")
        << QStringList{QStringLiteral("Zły\x1b[2J")}
        << QStringList{"sender Zły\x1b[2J AA:AA:AA:AA:AA:01 unpaired -50",
                       "logged 1 [Core] Śledzone urządzenie „Zły\\x1b[2J”: adres AA:AA:AA:AA:AA:01, niesparowane."};
}

// After the steps of the row, every row also checks the restart, so a memory that outlives a run
// fails here whatever the row is about.
void TestProximityScanner::followed_device_notice()
{
    QFETCH(QStringList, targets);
    QFETCH(QStringList, steps);

    CapturedStdout out;
    Rig rig(targets);
    rig.start();
    run_steps(rig, steps, out);

    // A new run says afresh who each device is heard from.
    const qsizetype before = rig.notices.size();
    rig.stop();
    rig.start();
    // last() needs a list that is not empty. The guard leaves out the restart check when no notice
    // arrived, which can happen after a step that failed early.
    if (before > 0) {
        // This advertisement carries a name but no address, so it differs from the sender heard
        // before the stop. If the old sender were still remembered, the notice would say changed;
        // a new run has to treat it as the first.
        rig.ble.advertise(Advertisement(rig.notices.last().target, -50));
        QCOMPARE(rig.notices.size(), before + 1);
        QCOMPARE(rig.notices.last().changed, false);
    }
}

// Every advertisement after the first comes from the other address, 39 changes in all. Notices and
// log lines end after sixteen of them and one closing line is written, but the readings go on: the
// bound limits what is reported, not which device is followed.
void TestProximityScanner::alternating_senders_are_logged_up_to_a_bound()
{
    // Two unpaired devices with the followed name, heard in turn.
    CapturedStdout out;
    Rig rig;
    rig.start();
    for (int i = 0; i < 40; ++i) {
        Advertisement advertisement{QStringLiteral("Phone"), -50};
        advertisement.address = i % 2 ? QStringLiteral("4C:00:00:00:00:02") : QStringLiteral("4C:00:00:00:00:01");
        rig.ble.advertise(advertisement);
    }
    QCOMPARE(rig.readings.size(), 40);
    QCOMPARE(rig.notices.size(), 17); // the first, then sixteen changes
    QCOMPARE(out.lines().filter(QStringLiteral("Śledzone")).size(), 17);
    QCOMPARE(out.lines().filter(QStringLiteral("często zmienia")),
             QStringList{QStringLiteral("[Core] Urządzenie „Phone” często zmienia nadajnik; kolejne zmiany pomijam "
                                        "bez wpisu w dzienniku.")});
}

// Runs the tests on a QCoreApplication, so no display is needed. The .moc file is included below
// because the Q_OBJECT class is defined in this source file; its generated code needs the full
// class above it.
QTEST_GUILESS_MAIN(TestProximityScanner)
#include "test_proximity_scanner.moc"
