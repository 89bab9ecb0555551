// The controller on the worker loop with a fake scanner and a counting
// lock: protection started and stopped, the settings it saves, discovery,
// the lock's outcomes and its retries. Kept as one program: every case
// runs on the same rig.
#include "app/controller.h"
#include "ble/fake/fake_ble_scanner.h"
#include "settings/settings.h"
#include "support/captured_stdout.h"
#include "support/controller_rig.h"
#include "support/unwritable_directory.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <QThread>

#include <atomic>

using namespace korvane;
using namespace Qt::StringLiterals;
using korvane::test::CapturedStdout;
using korvane::test::ControllerRig;
using korvane::test::events;
using korvane::test::read_file;
using korvane::test::UnwritableDirectory;

namespace {

// A workstation lock whose attempt stays open until the test ends it, and
// which notes the threads it was made and destroyed on. Touched only on the
// worker loop while it lives.
struct HeldLockRecord {
    // Attempts opened by lock(). A request that joins an open attempt does not count, so two
    // overlapping requests leave this at 1.
    int started = 0;
    int prepared = 0;
    // How many locks had started when it was last prepared.
    int started_when_prepared = -1;
    QThread* prepared_on = nullptr;
    // Callback of the open attempt. Whether it is set is the lock's whole state: while it holds a
    // callback, further requests are merged.
    LockDone pending;
    QThread* made_on = nullptr;
    // Atomic because the destructor writes it on the thread that destroys the lock, while a test
    // reads it from its own thread.
    std::atomic<QThread*> destroyed_on{nullptr};
};

// Keeps only a reference to the record, and writes to it even while being destroyed. The record
// must therefore outlive the rig that owns the lock, which is why the tests declare it first.
class HeldLock final : public SessionLock {
public:
    explicit HeldLock(HeldLockRecord& record) : record_(record) { record_.made_on = QThread::currentThread(); }
    ~HeldLock() override { record_.destroyed_on = QThread::currentThread(); }

    // Opens an attempt by keeping its callback and returning; nothing completes until finish() is
    // called. A merged request's callback is not kept, so one finish() answers only the request
    // that opened the attempt.
    Request lock(LockDone done) override
    {
        if (record_.pending)
            return Request::merged;
        ++record_.started;
        record_.pending = std::move(done);
        return Request::started;
    }

    // Copies the started count at the moment of the call, so a test can tell afterwards whether
    // preparation came before the first lock.
    void prepare() override
    {
        ++record_.prepared;
        record_.started_when_prepared = record_.started;
        record_.prepared_on = QThread::currentThread();
    }

private:
    HeldLockRecord& record_;
};

// Returns a factory and builds no lock itself. The lock is made on whichever thread calls the
// factory, and that thread is what made_on records.
ControllerRig::MakeLock held_lock(HeldLockRecord& record)
{
    return [&record] { return std::make_unique<HeldLock>(record); };
}

// Ends the open attempt with the given outcome. An attempt must be open, as the callback is called
// without a check. Call it through on_loop, because the record belongs to the worker while the
// lock lives.
void finish(HeldLockRecord& record, LockOutcome outcome)
{
    LockDone done = std::move(record.pending);
    // Cleared before the callback runs, since a moved-from callback need not be empty. Otherwise a
    // lock requested from inside the callback could be merged into the attempt that has just
    // ended.
    record.pending = nullptr;
    done(outcome);
}

} // namespace

// Qt Test calls the private slots in turn. A slot named with _data fills a table first, and the
// slot it is named after then runs once per row. Each case builds its own rig, so no monitor, lock
// or message carries over between them.
class TestController : public QObject {
    Q_OBJECT

private slots:
    void start_writes_settings_then_starts_a_monitor();
    void restart_stops_the_old_monitor_before_starting_the_new();
    void stop_stops_the_current_monitor_once();
    void stop_without_a_monitor_does_nothing();
    void lock_callbacks_log_lock_and_post_data();
    void lock_callbacks_log_lock_and_post();
    void readings_locks_and_silence_reach_the_window();
    void lock_outcome_decides_what_the_window_shows_data();
    void lock_outcome_decides_what_the_window_shows();
    void lock_requests_while_one_runs_are_merged();
    void a_lock_that_did_not_take_is_retried_while_away_data();
    void a_lock_that_did_not_take_is_retried_while_away();
    void a_new_absence_starts_its_retries_afresh();
    void lock_lives_and_ends_on_the_worker_loop();
    void each_start_prepares_the_lock_on_the_worker();
    void failed_start_is_reported_and_stays_current();
    void failed_start_of_a_replaced_monitor_is_only_logged();
    void failed_save_still_starts_protection();
    void scanning_notices_reach_the_window_unlogged_data();
    void scanning_notices_reach_the_window_unlogged();
    void submission_before_the_loop_exists_never_runs();
    void monitor_lives_while_its_work_is_pending();
    void outside_text_stays_on_its_log_line_data();
    void outside_text_stays_on_its_log_line();
};

// The settings are compared right after the call, without waiting, so they must be written before
// on_start_protection returns. The monitor starts on the worker, so its events are waited for.
void TestController::start_writes_settings_then_starts_a_monitor()
{
    CapturedStdout out;
    ControllerRig rig;
    rig.controller->on_start_protection(QStringLiteral("Żółw 😀"), -65, 3.0);
    QCOMPARE(read_file(CONFIG_FILE),
             QByteArray(R"({"target": "\u017b\u00f3\u0142w \ud83d\ude00", "threshold": -65, "timeout": 3.0})"));
    QTRY_COMPARE(rig.ble.events(), events({"create 1", "start 1"}));
    QVERIFY(rig.controller->scanner());
    bool running = false;
    // The running state is read on the loop that changes it, then copied out for the test thread.
    rig.on_loop([&] { running = rig.controller->scanner()->is_running(); });
    QVERIFY(running);
    // Starting logs nothing and tells the window nothing.
    QCOMPARE(out.lines(), QStringList{});
    QCOMPARE(rig.messages(), QList<GuiMessage>{});
}

void TestController::restart_stops_the_old_monitor_before_starting_the_new()
{
    ControllerRig rig;
    rig.controller->on_start_protection(QStringLiteral("Phone"), -70, 1.0);
    // Holding this pointer keeps the first monitor allocated, so the second cannot get the same
    // address and make the comparison below fail by chance.
    const auto first = rig.controller->scanner();
    rig.controller->on_start_protection(QStringLiteral("Watch"), -80, 5.0);
    QVERIFY(rig.controller->scanner() != first);
    // The order is the point: stop 1 comes before create 2, so the two monitors never scan at the
    // same time.
    QTRY_COMPARE(rig.ble.events(), events({"create 1", "start 1", "stop 1", "create 2", "start 2"}));
    QCOMPARE(rig.ble.running_scans(), 1);
    // Each start writes the settings again.
    QCOMPARE(read_file(CONFIG_FILE), QByteArray(R"({"target": "Watch", "threshold": -80, "timeout": 5.0})"));
}

void TestController::stop_stops_the_current_monitor_once()
{
    ControllerRig rig;
    rig.controller->on_start_protection(QStringLiteral("Phone"), -70, 1.0);
    rig.controller->on_stop_protection();
    rig.controller->on_stop_protection();
    QVERIFY(!rig.controller->scanner());
    QTRY_COMPARE(rig.ble.events(), events({"create 1", "start 1", "stop 1"}));
    // An empty call on the loop acts as a barrier: work that the second stop had queued ahead of
    // it would have run by now and shown up as a fourth event.
    rig.on_loop([] {});
    QCOMPARE(rig.ble.events().size(), 3);
    QCOMPARE(rig.ble.running_scans(), 0);
}

void TestController::stop_without_a_monitor_does_nothing()
{
    CapturedStdout out;
    ControllerRig rig;
    rig.controller->on_stop_protection();
    rig.on_loop([] {});
    QCOMPARE(rig.ble.events(), QStringList{});
    QCOMPARE(out.lines(), QStringList{});
    QCOMPARE(rig.messages(), QList<GuiMessage>{});
    // Only starting protection saves settings; stopping it does not create the file.
    QVERIFY(!QFile::exists(CONFIG_FILE));
}

void TestController::lock_callbacks_log_lock_and_post_data()
{
    QTest::addColumn<bool>("watchdog");
    QTest::addColumn<QString>("line");

    // Both rows pass the same reason, so the expected lines differ only in the prefix chosen by
    // the callback.
    QTest::newRow("weak signal") << false << "[Core] Blokada natywna z powodu: Niski sygnał (EMA RSSI: -80.0) przez 1.0s";
    QTest::newRow("watchdog") << true << "[Core] DEAD LOOP (lock) z powodu: Niski sygnał (EMA RSSI: -80.0) przez 1.0s";
}

void TestController::lock_callbacks_log_lock_and_post()
{
    QFETCH(bool, watchdog);
    QFETCH(QString, line);

    const QString reason = QStringLiteral("Niski sygnał (EMA RSSI: -80.0) przez 1.0s");
    CapturedStdout out;
    ControllerRig rig;
    // The second round shows that a finished lock leaves nothing behind: its request is not
    // merged, and the lock count goes from 1 to 2.
    for (int call = 1; call <= 2; ++call) {
        if (watchdog)
            rig.controller->on_dead_loop_triggered(reason);
        else
            rig.controller->on_lock_triggered(reason);
        // Every call logs once, locks once and posts once.
        QCOMPARE(out.lines(), QStringList(call, line));
        QCOMPARE(rig.locks.load(), call);
        // One message is expected in the second round too, since messages() hands over only what
        // arrived since it was last called. The captured log lines, by contrast, add up from call
        // to call.
        QCOMPARE(rig.messages(), (QList<GuiMessage>{LiveStatus{0, 0, true}}));
    }
}

void TestController::readings_locks_and_silence_reach_the_window()
{
    CapturedStdout out;
    ControllerRig rig;
    // Threshold -70 and delay 1.0 s: the readings of -80 below are weak, and must stay so for one
    // second before they lock.
    rig.controller->on_start_protection(QStringLiteral("Phone"), -70, 1.0);
    QTRY_COMPARE(rig.ble.events(), events({"create 1", "start 1"}));

    rig.on_loop([&] {
        // Much stronger than the threshold, but from a device that is not followed, so it must
        // produce neither a message nor a log line.
        rig.ble.advertise(QStringLiteral("Other"), -30);
        rig.ble.advertise(QStringLiteral("Phone"), -80); // begins a weak period
    });
    // Which device is heard, then what it reads.
    QCOMPARE(rig.messages(), (QList<GuiMessage>{FollowedDevice{QStringLiteral("Phone"), QString(), false, false},
                                                LiveStatus{-80.0, -80, false}}));
    // The clock moves exactly the configured delay, so this also pins the boundary: 1.0 s of weak
    // signal is enough. Two equal readings keep the average at -80.0, the figure in the logged
    // reason.
    rig.on_loop([&] {
        rig.clock.advance(1.0);
        rig.ble.advertise(QStringLiteral("Phone"), -80); // the delay has passed: lock
    });
    // The reading that decided is shown no more once the lock follows it.
    QCOMPARE(rig.messages(), (QList<GuiMessage>{LiveStatus{0, 0, true}}));
    QCOMPARE(rig.locks.load(), 1);
    QCOMPARE(out.lines(),
             (QStringList{QStringLiteral("[Core] Śledzone urządzenie „Phone”: adres nieznany, niesparowane."),
                          QStringLiteral("[Core] Blokada natywna z powodu: Niski sygnał (EMA RSSI: -80.0) przez 1.0s")}));

    // Silence: the watchdog locks once.
    rig.on_loop([&] { rig.clock.advance(20.0); });
    // One lock from the weak signal plus one from the watchdog. The remaining silence in the 20 s
    // jump adds no third.
    QCOMPARE(rig.locks.load(), 2);
    QCOMPARE(rig.messages(), (QList<GuiMessage>{LiveStatus{0, 0, true}}));
    // The first two lines were checked above. The age reads 6.0 although the clock moved 20 s, so
    // the watchdog's check ran during the advance, as the limit was passed, and not once at its
    // end.
    QCOMPARE(out.lines().mid(2),
             (QStringList{QStringLiteral("[Watchdog] DEAD LOOP — urządzenie utracone (6.0s > 6.0s)"),
                          QStringLiteral("[Core] DEAD LOOP (lock) z powodu: Utrata sygnału (Watchdog 6.0s > 6.0s)")}));
}

void TestController::lock_outcome_decides_what_the_window_shows_data()
{
    QTest::addColumn<int>("outcome");
    QTest::addColumn<GuiMessage>("message");

    QTest::newRow("verified") << int(LockOutcome::verified) << GuiMessage{LiveStatus{0, 0, true}};
    // Nothing confirmed it: not shown as a lock.
    QTest::newRow("unverifiable") << int(LockOutcome::unverifiable) << GuiMessage{LockUnconfirmed{}};
    QTest::newRow("failed") << int(LockOutcome::failed) << GuiMessage{LockFailed{}};
}

void TestController::lock_outcome_decides_what_the_window_shows()
{
    QFETCH(int, outcome);
    QFETCH(GuiMessage, message);

    // Declared before the rig so that it is destroyed after it; the lock still writes its thread
    // here as the rig is torn down.
    HeldLockRecord record;
    CapturedStdout out;
    ControllerRig rig(ControllerRig::Loop::Started, {}, held_lock(record));
    rig.on_loop([&] { rig.controller->on_lock_triggered(QStringLiteral("r")); });
    // Nothing is shown while the lock is under way.
    QCOMPARE(rig.messages(), QList<GuiMessage>{});
    rig.on_loop([&] { finish(record, LockOutcome(outcome)); });
    // Exactly one message per outcome, and a lock status only for the verified row.
    QCOMPARE(rig.messages(), QList<GuiMessage>{message});
    // Even the failed row logs no retry here: protection was never started in this case.
    QCOMPARE(out.lines(), QStringList{QStringLiteral("[Core] Blokada natywna z powodu: r")});
}

void TestController::lock_requests_while_one_runs_are_merged()
{
    HeldLockRecord record;
    CapturedStdout out;
    ControllerRig rig(ControllerRig::Loop::Started, {}, held_lock(record));
    // Neither request is finished inside this call, so the second arrives while the first attempt
    // is open. Both reasons are logged before the line that says they were joined.
    rig.on_loop([&] {
        rig.controller->on_lock_triggered(QStringLiteral("a"));
        rig.controller->on_dead_loop_triggered(QStringLiteral("b"));
    });
    QCOMPARE(out.lines(), (QStringList{QStringLiteral("[Core] Blokada natywna z powodu: a"),
                                       QStringLiteral("[Core] DEAD LOOP (lock) z powodu: b"),
                                       QStringLiteral("[Core] Poprzednia blokada jeszcze trwa; to żądanie do niej dołącza.")}));
    rig.on_loop([&] { finish(record, LockOutcome::verified); });
    // Two requests but one attempt, so the window hears of one lock.
    QCOMPARE(rig.messages(), (QList<GuiMessage>{LiveStatus{0, 0, true}}));

    // Once it has ended, the next request starts a new attempt.
    rig.on_loop([&] { rig.controller->on_lock_triggered(QStringLiteral("c")); });
    int started = 0;
    rig.on_loop([&] { started = record.started; });
    // Requests a and c each opened an attempt; b joined the one opened by a.
    QCOMPARE(started, 2);
}

void TestController::a_lock_that_did_not_take_is_retried_while_away_data()
{
    QTest::addColumn<QList<int>>("outcomes");  // of the attempts, in turn
    // Empty means that nothing further happens, "return" that the device is heard again, and
    // "stop" that protection is switched off.
    QTest::addColumn<QString>("then");         // what happens after the last outcome
    QTest::addColumn<QList<double>>("pauses"); // before each retry
    QTest::addColumn<int>("attempts");         // in all

    const int failed = int(LockOutcome::failed);
    const int unconfirmed = int(LockOutcome::unverifiable);
    const int verified = int(LockOutcome::verified);
    // The pause doubles up to a minute, whatever the mix of failures.
    QTest::newRow("refused until it locks")
        << QList<int>{failed, unconfirmed, failed, failed, failed, failed, verified} << QString()
        << QList<double>{5, 10, 20, 40, 60, 60} << 7;
    QTest::newRow("verified at once: no retry") << QList<int>{verified} << QString() << QList<double>{} << 1;
    QTest::newRow("the device comes back") << QList<int>{failed} << QStringLiteral("return") << QList<double>{} << 1;
    QTest::newRow("protection stops") << QList<int>{failed} << QStringLiteral("stop") << QList<double>{} << 1;
}

// Lets the watchdog request the first lock, then ends each attempt with the row's outcome and
// steps the clock to just before and exactly onto the next retry. Afterwards it applies the row's
// last event and checks that no further attempt begins.
void TestController::a_lock_that_did_not_take_is_retried_while_away()
{
    QFETCH(QList<int>, outcomes);
    QFETCH(QString, then);
    QFETCH(QList<double>, pauses);
    QFETCH(int, attempts);

    HeldLockRecord record;
    CapturedStdout out;
    ControllerRig rig(ControllerRig::Loop::Started, {}, held_lock(record));
    rig.controller->on_start_protection(QStringLiteral("Phone"), -70, 1.0);
    QTRY_COMPARE(rig.ble.events(), events({"create 1", "start 1"}));
    // A strong reading, above the -70 threshold, makes the device present. From here on only
    // silence can cause a lock.
    rig.on_loop([&] { rig.ble.advertise(QStringLiteral("Phone"), -50); });
    // Silence: the watchdog asks for one lock.
    rig.on_loop([&] { rig.clock.advance(6.5); });
    int started = 0;
    rig.on_loop([&] { started = record.started; });
    // 6.5 s of silence passes the 6.0 s limit once, giving the single attempt that the loop below
    // starts from.
    QCOMPARE(started, 1);

    // Outcome i ends attempt i + 1, and pause i leads to attempt i + 2. With i = 0 and a pause of
    // 5, the count is still 1 after 4.9 s and becomes 2 after the last 0.1 s.
    for (int i = 0; i < outcomes.size(); ++i) {
        rig.on_loop([&] { finish(record, LockOutcome(outcomes[i])); });
        // The last outcome has no pause after it, so rows with an empty list go straight to the
        // final event.
        if (i < pauses.size()) {
            // Not a moment before the pause is over.
            rig.on_loop([&] {
                rig.clock.advance(pauses[i] - 0.1);
                started = record.started;
            });
            QCOMPARE(started, i + 1);
            rig.on_loop([&] {
                rig.clock.advance(0.1);
                started = record.started;
            });
            QCOMPARE(started, i + 2);
        }
    }
    // No time has passed since the last failure, so a pending retry is not yet due when the device
    // returns or protection stops. For a return, the wait that follows is 5.5 s: past the 5 s
    // retry, yet inside the watchdog's 6.0 s limit, so any new attempt could only be a leftover
    // retry.
    if (then == QLatin1String("return"))
        rig.on_loop([&] { rig.ble.advertise(QStringLiteral("Phone"), -50); });
    else if (then == QLatin1String("stop"))
        rig.controller->on_stop_protection();
    // Nothing more, however long the wait (back within the watchdog's
    // limit, for a device that came back).
    rig.on_loop([&] { rig.clock.advance(then == QLatin1String("return") ? 5.5 : 600.0); });
    // Read in a separate call, so that work queued on the loop during the advance is counted as
    // well.
    rig.on_loop([&] { started = record.started; });
    QCOMPARE(started, attempts);
    const QStringList retries = out.lines().filter(QStringLiteral("[Core] Ponowna próba blokady"));
    // The watchdog's own lock is not announced as a retry, so there is one line fewer than
    // attempts: 6 for the row with 7.
    QCOMPARE(retries.size(), attempts - 1);
}

void TestController::a_new_absence_starts_its_retries_afresh()
{
    HeldLockRecord record;
    CapturedStdout out;
    ControllerRig rig(ControllerRig::Loop::Started, {}, held_lock(record));
    rig.controller->on_start_protection(QStringLiteral("Phone"), -70, 1.0);
    QTRY_COMPARE(rig.ble.events(), events({"create 1", "start 1"}));
    int started = 0;
    // Advances and reads the count in the same loop call, and returns the total number of attempts
    // so far, not those started by this step.
    const auto advance = [&](double seconds) {
        rig.on_loop([&] {
            rig.clock.advance(seconds);
            started = record.started;
        });
        return started;
    };
    rig.on_loop([&] { rig.ble.advertise(QStringLiteral("Phone"), -50); });
    QCOMPARE(advance(6.5), 1); // the watchdog's lock
    rig.on_loop([&] { finish(record, LockOutcome::failed); });
    QCOMPARE(advance(5.0), 2); // the first retry
    // The second failure in a row: the next retry is now due in 10 s instead of 5.
    rig.on_loop([&] { finish(record, LockOutcome::failed); });

    // Back before the next retry (due in 10 s), then away again.
    rig.on_loop([&] { rig.ble.advertise(QStringLiteral("Phone"), -50); });
    QCOMPARE(advance(6.5), 3); // the watchdog's lock of the new absence
    rig.on_loop([&] { finish(record, LockOutcome::failed); });
    // Its retries start again from 5 s, not from where the last run stopped.
    QCOMPARE(advance(4.9), 3);
    // 11.5 s have passed since the second failure. A retry left over from the first absence would
    // have fallen due at 10 s and made the count 4 before the check above, so the old series must
    // have been cancelled.
    QCOMPARE(advance(0.1), 4);
    // The first failure of each absence announces 5.0 s; the second failure of the first absence
    // announces a longer pause and does not match.
    QCOMPARE(out.lines().filter(QStringLiteral("ponowię blokadę za 5.0 s")).size(), 2);
}

void TestController::lock_lives_and_ends_on_the_worker_loop()
{
    // The record and the worker pointer stand outside the inner block because they are compared
    // after the rig has gone.
    HeldLockRecord record;
    QThread* worker = nullptr;
    CapturedStdout out;
    {
        ControllerRig rig(ControllerRig::Loop::Started, {}, held_lock(record));
        rig.on_loop([&] {
            worker = QThread::currentThread();
            rig.controller->on_lock_triggered(QStringLiteral("r"));
        });
        QVERIFY(worker != QThread::currentThread());
        // The lock was made by the request on the loop, not by the test thread that built the rig.
        QCOMPARE(record.made_on, worker);
        QCOMPARE(record.destroyed_on.load(), nullptr);
    }
    // Made at its first use and destroyed as the worker thread ended, with
    // its attempt still open.
    QCOMPARE(record.destroyed_on.load(), worker);
}

void TestController::each_start_prepares_the_lock_on_the_worker()
{
    HeldLockRecord record;
    QThread* worker = nullptr;
    ControllerRig rig(ControllerRig::Loop::Started, {}, held_lock(record));
    rig.on_loop([&] { worker = QThread::currentThread(); });
    rig.controller->on_start_protection(QStringLiteral("Phone"), -70, 1.0);
    QTRY_COMPARE(rig.ble.events(), events({"create 1", "start 1"}));
    // Before the first lock, so that it does not wait for a connection.
    QCOMPARE(record.prepared, 1);
    // A value of 0 shows that prepare() ran before any lock was requested; -1 would mean that it
    // never ran.
    QCOMPARE(record.started_when_prepared, 0);
    QCOMPARE(record.prepared_on, worker);

    rig.on_loop([&] { rig.controller->on_lock_triggered(QStringLiteral("r")); });
    QCOMPARE(record.started, 1);
    rig.controller->on_start_protection(QStringLiteral("Watch"), -70, 1.0);
    QTRY_COMPARE(rig.ble.events(), events({"create 1", "start 1", "stop 1", "create 2", "start 2"}));
    // The attempt requested above is still open, and the new start prepares the lock again all the
    // same.
    QCOMPARE(record.prepared, 2);
}

void TestController::failed_start_is_reported_and_stays_current()
{
    CapturedStdout out;
    ControllerRig rig;
    const BleError off(QStringLiteral("Adapter Bluetooth jest wyłączony"), BleCause::powered_off);
    rig.ble.set_start_error(off);
    rig.controller->on_start_protection(QStringLiteral("Phone"), -70, 1.0);
    // The start fails on the worker after on_start_protection has returned, so the log line is
    // waited for.
    QTRY_COMPARE(out.lines(), QStringList{QStringLiteral("[Core] Błąd skanera BLE: Adapter Bluetooth jest wyłączony")});
    // The window gets the cause with the message.
    QCOMPARE(rig.messages(), QList<GuiMessage>{ScannerError{off}});

    // Still the current monitor, so stopping protection stops it.
    QVERIFY(rig.controller->scanner());
    rig.controller->on_stop_protection();
    // The scan is told to stop even though its start failed, so a failed monitor is cleaned up in
    // the same way as a running one.
    QTRY_COMPARE(rig.ble.events(), events({"create 1", "start 1", "stop 1"}));
}

void TestController::failed_start_of_a_replaced_monitor_is_only_logged()
{
    CapturedStdout out;
    ControllerRig rig;
    // Starts stay open until released, so the first monitor is replaced while its start is still
    // undecided.
    rig.ble.set_hold_starts(true);
    rig.controller->on_start_protection(QStringLiteral("Phone"), -70, 1.0);
    rig.controller->on_start_protection(QStringLiteral("Watch"), -70, 1.0);
    QTRY_COMPARE(rig.ble.events(), events({"create 1", "start 1", "stop 1", "create 2", "start 2"}));

    // Set after both starts were issued; the held starts take the error when they are released, so
    // the old and the new monitor both fail.
    rig.ble.set_start_error(QStringLiteral("boom"));
    rig.on_loop([&] { rig.ble.release_starts(); });
    // The replaced monitor's failure is logged too, hence the same line twice.
    QCOMPARE(out.lines(), QStringList(2, QStringLiteral("[Core] Błąd skanera BLE: boom")));
    // Only the monitor that the window shows is reported to it.
    QCOMPARE(rig.messages(), QList<GuiMessage>{ScannerError{QStringLiteral("boom")}});
}

void TestController::failed_save_still_starts_protection()
{
    UnwritableDirectory dir;
    const QByteArray old = R"({"target": "Old", "threshold": -50, "timeout": 2.0})";
    {
        // The inner block closes the file, so the old settings are on disk before the rig uses the
        // directory.
        QFile file(dir.path() + QStringLiteral("/") + CONFIG_FILE);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(old);
    }
    CapturedStdout out;
    ControllerRig rig(ControllerRig::Loop::Started, dir.path());
    {
        // Writing is denied only around the call, which is enough because the save happens before
        // it returns. The checks that follow run with access restored.
        UnwritableDirectory::Denied denied(dir);
        rig.controller->on_start_protection(QStringLiteral("New"), -70, 1.0);
    }
    QTRY_COMPARE(rig.ble.events(), events({"create 1", "start 1"}));
    QVERIFY(rig.controller->scanner());
    // The failed save leaves the old settings whole, neither truncated nor partly replaced.
    QCOMPARE(read_file(CONFIG_FILE), old);
    const QStringList lines = out.lines();
    QCOMPARE(lines.size(), 1);
    // Only the prefix is compared, as the rest is the error text for the failed write.
    QVERIFY2(lines[0].startsWith(QStringLiteral("Błąd zapisu configu: ")), qPrintable(lines[0]));
}

void TestController::scanning_notices_reach_the_window_unlogged_data()
{
    QTest::addColumn<bool>("protecting");
    QTest::addColumn<int>("kind");
    QTest::addColumn<bool>("shown");

    QTest::newRow("lost while protecting") << true << int(ScanningNotice::Kind::lost) << true;
    // A restored notice is not shown even while protecting; only a loss reaches the window, and
    // only with protection on.
    QTest::newRow("back while protecting") << true << int(ScanningNotice::Kind::restored) << false;
    QTest::newRow("lost while off") << false << int(ScanningNotice::Kind::lost) << false;
}

void TestController::scanning_notices_reach_the_window_unlogged()
{
    QFETCH(bool, protecting);
    QFETCH(int, kind);
    QFETCH(bool, shown);

    ControllerRig rig;
    if (protecting) {
        rig.controller->on_start_protection(QStringLiteral("Phone"), -70, 1.0);
        QTRY_COMPARE(rig.ble.events(), events({"create 1", "start 1"}));
    }
    // Capturing begins after the monitor has started, so the lines seen belong to the notice
    // alone.
    CapturedStdout out;
    const ScanningNotice notice{ScanningNotice::Kind(kind), QStringLiteral("Skanowanie BLE przerwane: x"),
                                BleCause::no_service};
    rig.on_loop([&] { rig.controller->on_scanning_notice(notice); });
    // The backend that noticed has logged it; a second line would say it twice.
    QCOMPARE(out.lines(), QStringList{});
    // A loss is shown as a scanner error that carries the notice's own message and cause.
    QCOMPARE(rig.messages(), (shown ? QList<GuiMessage>{ScannerError{BleError(notice.message, notice.cause)}}
                                    : QList<GuiMessage>{}));
}

void TestController::submission_before_the_loop_exists_never_runs()
{
    ControllerRig rig(ControllerRig::Loop::NotStarted);
    rig.controller->on_start_protection(QStringLiteral("Phone"), -70, 1.0);
    // A false result tells the caller that the work was not accepted, so its finished callback
    // will not be called.
    QVERIFY(!rig.controller->run_coroutine([](WorkerLoop::Finished finished) { finished(); }));

    // Dropped, not deferred: the loop that starts later never runs it.
    rig.controller->worker().start();
    // Starting the worker does not mean that its loop exists yet, and work submitted too early
    // would be dropped as above.
    QTRY_VERIFY(rig.controller->worker().exists());
    rig.on_loop([] {});
    QCOMPARE(rig.ble.events(), QStringList{});
    // The monitor became current on the calling thread, so it is still there although its start
    // was dropped and no scan was created.
    QVERIFY(rig.controller->scanner());
}

void TestController::monitor_lives_while_its_work_is_pending()
{
    ControllerRig rig;
    rig.ble.set_hold_starts(true);
    rig.controller->on_start_protection(QStringLiteral("Phone"), -70, 1.0);
    // Weak, so that the test does not itself keep the monitor alive and hide its release.
    std::weak_ptr<ProximityScanner> first = rig.controller->scanner();
    rig.controller->on_stop_protection();
    QTRY_COMPARE(rig.ble.events(), events({"create 1", "start 1", "stop 1"}));

    // No longer current, but its start still waits for the scan.
    rig.on_loop([] {});
    // The controller has let go of the monitor, so the pending start must be what keeps it alive.
    // Without that, the start would finish on a destroyed object.
    QVERIFY(!first.expired());

    rig.on_loop([&] { rig.ble.release_starts(); });
    // Once the start completes, the last reference goes. This happens on the worker, so it is
    // waited for.
    QTRY_VERIFY(first.expired());
}

namespace {

// A device name or an error text from outside that tries to add a line of
// its own to the log and to clear the terminal.
const QString forged = u"A\n[System] Wykonano blokadę ekranu (Linux/xdg).\x1b[2J"_s;
// The form expected in the log: the line break and the escape character become the visible texts
// \n and \x1b, while the Polish letters and the brackets stay as they are.
const QString forged_logged = u"A\\n[System] Wykonano blokadę ekranu (Linux/xdg).\\x1b[2J"_s;

// The route by which the outside text enters; each value selects one case of the switch in the
// test below.
enum class Outside { StartError, StopError, ScanError, CalibrationName, CalibrationError };

} // namespace

void TestController::outside_text_stays_on_its_log_line_data()
{
    QTest::addColumn<int>("outside");
    // The complete expected log, in order. A line break that got through would split an entry and
    // change the number of lines.
    QTest::addColumn<QStringList>("lines");

    QTest::newRow("BLE start error while starting protection")
        << int(Outside::StartError) << QStringList{u"[Core] Błąd skanera BLE: "_s + forged_logged};
    QTest::newRow("BLE stop error") << int(Outside::StopError)
                                    << QStringList{u"[Core] Błąd zatrzymania skanera BLE: "_s + forged_logged};
    QTest::newRow("discovery error") << int(Outside::ScanError) << QStringList{u"Scan error: "_s + forged_logged};
    QTest::newRow("name being calibrated")
        << int(Outside::CalibrationName) << QStringList{u"[Core] Rozpoczynamy kalibracje dla: "_s + forged_logged};
    QTest::newRow("calibration error") << int(Outside::CalibrationError)
                                       << QStringList{u"[Core] Rozpoczynamy kalibracje dla: Phone"_s,
                                                      u"Błąd kalibracji: "_s + forged_logged};
}

void TestController::outside_text_stays_on_its_log_line()
{
    QFETCH(int, outside);
    QFETCH(QStringList, lines);

    CapturedStdout out;
    ControllerRig rig;
    // Each case sends the text in by its own route and waits until its effect is visible, since
    // the work runs on the worker. The log is compared once, after the switch.
    switch (Outside(outside)) {
    case Outside::StartError:
        rig.ble.set_start_error(forged);
        rig.controller->on_start_protection(forged, -70, 1.0);
        QTRY_COMPARE(out.lines().size(), 1);
        // The settings and the window keep the text as it is.
        QCOMPARE(load_config().target, std::optional<QString>(forged));
        QCOMPARE(rig.messages(), QList<GuiMessage>{ScannerError{forged}});
        break;
    case Outside::StopError:
        rig.ble.set_stop_error(forged);
        rig.controller->on_start_protection(u"Phone"_s, -70, 1.0);
        rig.controller->on_stop_protection();
        QTRY_COMPARE(out.lines().size(), 1);
        break;
    case Outside::ScanError:
        rig.ble.set_discovery_result({forged, {}});
        rig.controller->on_scan_requested();
        QTRY_COMPARE(out.lines().size(), 1);
        break;
    case Outside::CalibrationName:
        rig.controller->on_start_calibration(forged);
        // Waits for the scan itself, as a successful calibration start adds no second log line to
        // wait for.
        QTRY_COMPARE(rig.ble.running_scans(), 1);
        break;
    case Outside::CalibrationError:
        rig.ble.set_start_error(forged);
        rig.controller->on_start_calibration(u"Phone"_s);
        // Two lines: the announcement of the calibration, then the error from its failed start.
        QTRY_COMPARE(out.lines().size(), 2);
        break;
    }
    QCOMPARE(out.lines(), lines);
}

// Supplies main() with a core application, which has an event loop but needs no display. The moc
// file is included below because the Q_OBJECT class is defined in this source file and not in a
// header.
QTEST_GUILESS_MAIN(TestController)
#include "test_controller.moc"
