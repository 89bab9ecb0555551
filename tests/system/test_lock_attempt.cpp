// The lock attempt's chain on stand-ins: mechanisms that lock, only accept
// or refuse, sources that read a pretend session or cannot tell, and the
// Windows and macOS plans on fake system calls. Time is driven by hand.
#include "support/captured_stdout.h"
#include "support/manual_clock.h"
#include "system/lock_attempt.h"
#include "system/lock_plans.h"
#include "system/session_locker.h"

#include <QCoreApplication>
#include <QTest>

#include <optional>

using namespace korvane;
using korvane::test::CapturedStdout;
using korvane::test::ManualClock;

namespace {

// The session the stand-ins lock and read.
struct FakeDesktop {
    // Set by whatever locks and read by whatever checks, so this flag is the only link by which a
    // lock becomes visible to the attempt.
    bool locked = false;
    QStringList calls; // the mechanisms asked, in order
};

// Runs `job` on a later turn, unless `context` is gone by then.
void later(QObject* context, std::function<void()> job)
{
    // The queued connection posts the job to the event loop even on the same thread, so an answer
    // never comes inside the call that asked for it.
    QMetaObject::invokeMethod(context, std::move(job), Qt::QueuedConnection);
}

class FakeSource final : public LockStateSource {
public:
    // A silent source still calls back, with LockState::silent, rather than leaving the question
    // open.
    enum class Kind { reads, absent, silent };

    FakeSource(QString name, Kind kind, FakeDesktop& desktop) : name_(std::move(name)), kind_(kind), desktop_(desktop) {}
    QString name() const override { return name_; }
    void query(std::function<void(LockState state)> answer) override
    {
        // Capturing this works because the context is a member of the source: once the source is
        // destroyed, the job no longer runs.
        later(&context_, [this, answer = std::move(answer)] {
            switch (kind_) {
            case Kind::reads:
                // Looked up when the answer is given, not when the question was put, so a lock
                // that happens in between counts.
                answer(desktop_.locked ? LockState::locked : LockState::unlocked);
                break;
            case Kind::absent:
                answer(LockState::absent);
                break;
            case Kind::silent:
                answer(LockState::silent);
                break;
            }
        });
    }

private:
    QString name_;
    Kind kind_;
    FakeDesktop& desktop_;
    QObject context_;
};

class FakeMechanism final : public LockMechanism {
public:
    // accepts reports success without locking, and refuses_but_locks reports an error although the
    // session is locked afterwards; they keep the mechanism's word apart from the actual state.
    enum class Kind { locks, accepts, refuses, refuses_but_locks };

    FakeMechanism(QString name, Kind kind, FakeDesktop& desktop) : name_(std::move(name)), kind_(kind), desktop_(desktop) {}
    QString name() const override { return name_; }
    void lock(MechanismDone done) override
    {
        // Noted at once and not in the queued job, so the list shows the order of asking even if
        // the mechanism is gone before it answers.
        desktop_.calls << name_;
        later(&context_, [this, done = std::move(done)] {
            // The state changes before done is called, so a check made from within the callback
            // already sees the lock.
            if (kind_ == Kind::locks || kind_ == Kind::refuses_but_locks)
                desktop_.locked = true;
            if (kind_ == Kind::refuses || kind_ == Kind::refuses_but_locks)
                done(QStringLiteral("odmowa"));
            else
                done(std::nullopt);
        });
    }

private:
    QString name_;
    Kind kind_;
    FakeDesktop& desktop_;
    QObject context_;
};

// "a:locks", "s:reads": a stand-in of that name and kind.
LockPlan fake_plan(const QStringList& mechanisms, const QStringList& sources, FakeDesktop& desktop)
{
    // value() gives the first enumerator for a word that the map lacks, locks here and reads for
    // the sources, so the words in the rows have to match exactly. Each entry also needs its
    // colon, as parts[1] is read without a check.
    static const QMap<QString, FakeMechanism::Kind> mechanism_kinds{
        {"locks", FakeMechanism::Kind::locks},
        {"accepts", FakeMechanism::Kind::accepts},
        {"refuses", FakeMechanism::Kind::refuses},
        {"refuses_but_locks", FakeMechanism::Kind::refuses_but_locks}};
    static const QMap<QString, FakeSource::Kind> source_kinds{
        {"reads", FakeSource::Kind::reads}, {"absent", FakeSource::Kind::absent}, {"silent", FakeSource::Kind::silent}};
    LockPlan plan;
    for (const QString& entry : mechanisms) {
        const QStringList parts = entry.split(QLatin1Char(':'));
        // The fakes are added in the order of the list, and that order decides which one is asked
        // first. They keep a reference to desktop, so it has to outlive the plan.
        plan.mechanisms.push_back(std::make_unique<FakeMechanism>(parts[0], mechanism_kinds.value(parts[1]), desktop));
    }
    for (const QString& entry : sources) {
        const QStringList parts = entry.split(QLatin1Char(':'));
        plan.sources.push_back(std::make_unique<FakeSource>(parts[0], source_kinds.value(parts[1]), desktop));
    }
    return plan;
}

// Commands that exit as scripted, locking the pretend session or not.
class ScriptedRunner final : public AsyncCommandRunner {
public:
    // A program without a script gets these defaults: it exits with 0 and locks nothing.
    struct Script {
        int exit_code = 0;
        bool locks = false;
    };

    explicit ScriptedRunner(FakeDesktop& desktop) : desktop_(desktop) {}
    QMap<QString, Script> scripts; // by program

    std::unique_ptr<RunningCommand> start(const QString& program, const QStringList& arguments, int,
                                          CommandDone done) override
    {
        // The bar keeps the arguments apart, so "pmset|displaysleepnow" stands for one program
        // with one argument. The timeout is ignored, and a command answers on a later turn.
        desktop_.calls << (QStringList{program} + arguments).join(QLatin1Char('|'));
        auto running = std::make_unique<Running>();
        const Script script = scripts.value(program);
        // The context belongs to the handle that is returned, so dropping the handle also drops
        // the answer, as it does with QProcessCommandRunner.
        later(&running->context, [this, script, done = std::move(done)] {
            if (script.locks)
                desktop_.locked = true;
            done({CommandResult::Outcome::Exited, script.exit_code, {}, {}});
        });
        return running;
    }

private:
    struct Running final : RunningCommand {
        QObject context;
    };
    FakeDesktop& desktop_;
};

// Lets the loop answer and the clock move in steps of 50 ms until `done`
// holds; gives up after a minute of pretend time.
template <typename Done>
bool drive(ManualClock& clock, Done done)
{
    // 1200 steps of 0.05 s make the minute. Queued answers are handled first and done is asked
    // before the clock moves, so no time passes between the last answer and the return.
    for (int step = 0; step < 1200; ++step) {
        QCoreApplication::processEvents();
        if (done())
            return true;
        clock.advance(0.05);
    }
    return false;
}

const QString osascript = QStringLiteral(
    "osascript|-e|tell application \"System Events\" to keystroke \"q\" using {control down, command down}");
const QString osascript_name = QStringLiteral("osascript (Control+Command+Q)");

} // namespace

class TestLockAttempt : public QObject {
    Q_OBJECT

private slots:
    void chain_data();
    void chain();
    void verification_waits_its_bound();
    void locker_merges_and_checks_before_locking_again_data();
    void locker_merges_and_checks_before_locking_again();
    void system_plans_data();
    void system_plans();
};

// calls lists the mechanisms that must have been asked, and lines the whole log, so an extra
// attempt or message fails a row too. locked_before sets the session's state before the start, and
// check_first has the attempt look at that state before it asks a mechanism.
void TestLockAttempt::chain_data()
{
    QTest::addColumn<QStringList>("mechanisms");
    QTest::addColumn<QStringList>("sources");
    QTest::addColumn<bool>("check_first");
    QTest::addColumn<bool>("locked_before");
    QTest::addColumn<int>("outcome");
    QTest::addColumn<QStringList>("calls");
    QTest::addColumn<QStringList>("lines");

    const int verified = int(LockOutcome::verified);
    const int failed = int(LockOutcome::failed);
    const int unverifiable = int(LockOutcome::unverifiable);
    const QString locked_a = QStringLiteral("[System] Wykonano blokadę ekranu (a), potwierdzoną przez s.");
    const QString locked_b = QStringLiteral("[System] Wykonano blokadę ekranu (b), potwierdzoną przez s.");
    const QString unconfirmed_a = QStringLiteral("[System] Brak potwierdzenia blokady przez a w ciągu 3.0 s.");
    const QString refused_a = QStringLiteral("[System] Blokada przez a nie zadziałała: odmowa");
    const QString refused_b = QStringLiteral("[System] Blokada przez b nie zadziałała: odmowa");

    QTest::newRow("the first mechanism locks") << QStringList{"a:locks", "b:locks"} << QStringList{"s:reads"} << false
                                               << false << verified << QStringList{"a"} << QStringList{locked_a};
    // Success reported by a is not believed: its 3 s pass without a confirmation, then b gets its
    // turn.
    QTest::newRow("accepted but not locked: the next one")
        << QStringList{"a:accepts", "b:locks"} << QStringList{"s:reads"} << false << false << verified
        << QStringList{"a", "b"} << QStringList{unconfirmed_a, locked_b};
    // A refusal with the session still unlocked goes on to b without the message about the 3 s.
    QTest::newRow("refused: the next one") << QStringList{"a:refuses", "b:locks"} << QStringList{"s:reads"} << false
                                           << false << verified << QStringList{"a", "b"}
                                           << QStringList{refused_a, locked_b};
    // The state is checked after a refusal as well, so the error is logged but b is not asked, and
    // the outcome is verified.
    QTest::newRow("refused, yet locked") << QStringList{"a:refuses_but_locks", "b:locks"} << QStringList{"s:reads"}
                                         << false << false << verified << QStringList{"a"}
                                         << QStringList{refused_a, locked_a};
    QTest::newRow("nobody locks") << QStringList{"a:accepts", "b:refuses"} << QStringList{"s:reads"} << false << false
                                  << failed << QStringList{"a", "b"}
                                  << QStringList{unconfirmed_a, refused_b,
                                                 "[ERROR] Blokada ekranu nie powiodła się: ekran NIE jest zablokowany "
                                                 "(próbowano: a, b)."};
    // Failed and not unverifiable, because no mechanism accepted. With no source to ask, the
    // message speaks of the mechanisms only and claims nothing about the screen.
    QTest::newRow("every mechanism refuses, nothing can tell")
        << QStringList{"a:refuses", "b:refuses"} << QStringList{"s:absent"} << false << false << failed
        << QStringList{"a", "b"}
        << QStringList{refused_a, refused_b,
                       "[ERROR] Blokada ekranu nie powiodła się: żaden sposób blokady nie zadziałał (próbowano: a, b)."};
    // One accepted lock that nothing can check ends the chain: b is not asked, although it would
    // lock.
    QTest::newRow("nothing can tell: no waiting, no further mechanism")
        << QStringList{"a:accepts", "b:locks"} << QStringList{"s:absent", "t:absent"} << false << false << unverifiable
        << QStringList{"a"}
        << QStringList{"[System] Blokada ekranu (a) niepotwierdzona: żadne źródło stanu blokady nie jest dostępne (s, t)."};
    // The absent source stands first here, so its answer must not end the check before s is heard.
    QTest::newRow("one source tells, another cannot")
        << QStringList{"a:locks"} << QStringList{"t:absent", "s:reads"} << false << false << verified << QStringList{"a"}
        << QStringList{locked_a};
    // Unlike absent, silent is waited for through the whole 3 s, and the end is unverifiable and
    // not failed.
    QTest::newRow("sources never answer")
        << QStringList{"a:accepts"} << QStringList{"s:silent"} << false << false << unverifiable << QStringList{"a"}
        << QStringList{unconfirmed_a,
                       "[System] Blokada ekranu (a) niepotwierdzona: żadne źródło stanu blokady nie odpowiedziało (s)."};
    QTest::newRow("checked first: already locked")
        << QStringList{"a:locks"} << QStringList{"s:reads"} << true << true << verified << QStringList{}
        << QStringList{"[System] Ekran jest już zablokowany (potwierdza s); blokady nie ponawiam."};
    QTest::newRow("checked first: unlocked meanwhile") << QStringList{"a:locks"} << QStringList{"s:reads"} << true
                                                       << false << verified << QStringList{"a"}
                                                       << QStringList{locked_a};
}

void TestLockAttempt::chain()
{
    QFETCH(QStringList, mechanisms);
    QFETCH(QStringList, sources);
    QFETCH(bool, check_first);
    QFETCH(bool, locked_before);
    QFETCH(int, outcome);
    QFETCH(QStringList, calls);
    QFETCH(QStringList, lines);

    FakeDesktop desktop;
    desktop.locked = locked_before;
    ManualClock clock;
    std::optional<LockOutcome> result;
    int answers = 0;
    // In place before the attempt, because its lines are compared as a whole further down. The
    // attempt comes last, so it is destroyed before the objects it refers to.
    CapturedStdout out;
    LockAttempt attempt(fake_plan(mechanisms, sources, desktop), clock, {}, check_first, [&](LockOutcome o) {
        result = o;
        ++answers;
    });
    attempt.start();
    QVERIFY(drive(clock, [&] { return result.has_value(); }));
    QCOMPARE(int(*result), outcome);
    QCOMPARE(desktop.calls, calls);
    QCOMPARE(out.lines(), lines);
    // Late answers change nothing.
    clock.advance(10.0);
    // Ten seconds are well past the bound of 3 s, so a timer or check left over from the attempt
    // would have come due by now and changed the count or the log.
    QCoreApplication::processEvents();
    QCOMPARE(answers, 1);
    QCOMPARE(out.lines(), lines);
}

void TestLockAttempt::verification_waits_its_bound()
{
    FakeDesktop desktop;
    ManualClock clock;
    const double begin = clock.now();
    int asked = 0;
    // A source that counts its questions.
    struct CountingSource final : LockStateSource {
        int& asked;
        QObject context;
        explicit CountingSource(int& a) : asked(a) {}
        QString name() const override { return QStringLiteral("s"); }
        void query(std::function<void(LockState)> answer) override
        {
            ++asked;
            // The answer is always unlocked, so a's accepted lock is never confirmed and the
            // attempt has to use its whole bound.
            later(&context, [answer = std::move(answer)] { answer(LockState::unlocked); });
        }
    };
    LockPlan plan = fake_plan({"a:accepts"}, {}, desktop);
    plan.sources.push_back(std::make_unique<CountingSource>(asked));
    std::optional<LockOutcome> result;
    double ended = 0;
    CapturedStdout out;
    LockAttempt attempt(std::move(plan), clock, {}, false, [&](LockOutcome o) {
        result = o;
        ended = clock.now();
    });
    attempt.start();
    QVERIFY(drive(clock, [&] { return result.has_value(); }));
    QCOMPARE(*result, LockOutcome::failed);
    // The bound is 3 s; the source is asked again every 0.1 s meanwhile.
    QVERIFY2(ended - begin >= 3.0 && ended - begin < 3.2, qPrintable(QString::number(ended - begin)));
    // A question at 0 s and one each 0.1 s up to 3 s make 31 at most. The lower limit of 15 stands
    // for one every 0.2 s and leaves room for the clock's steps of 0.05 s.
    QVERIFY2(asked >= 15 && asked <= 31, qPrintable(QString::number(asked)));
}

void TestLockAttempt::locker_merges_and_checks_before_locking_again_data()
{
    QTest::addColumn<QStringList>("mechanisms");
    QTest::addColumn<bool>("unlock_between");
    QTest::addColumn<QStringList>("calls");
    QTest::addColumn<int>("failures");

    // A verified lock is checked before the next: still locked, nothing runs.
    QTest::newRow("still locked") << QStringList{"a:locks"} << false << QStringList{"a"} << 0;
    // The check before the second lock finds the session open, so a runs again; this is no
    // failure.
    QTest::newRow("unlocked between the two") << QStringList{"a:locks"} << true << QStringList{"a", "a"} << 0;
    // After a failure nothing is taken for granted, and each failure is told.
    QTest::newRow("failed twice") << QStringList{"a:accepts"} << false << QStringList{"a", "a"} << 2;
}

void TestLockAttempt::locker_merges_and_checks_before_locking_again()
{
    QFETCH(QStringList, mechanisms);
    QFETCH(bool, unlock_between);
    QFETCH(QStringList, calls);
    QFETCH(int, failures);

    FakeDesktop desktop;
    ManualClock clock;
    int failed = 0;
    CapturedStdout out;
    // Each call builds new fakes on the same desktop, so the calls of successive attempts add up
    // in one list. The last argument counts the failures the locker tells of.
    SessionLocker locker(
        clock, [&] { return fake_plan(mechanisms, {"s:reads"}, desktop); }, [&] { ++failed; });

    QList<LockOutcome> outcomes;
    QCOMPARE(locker.lock([&](LockOutcome o) { outcomes << o; }), SessionLock::Request::started);
    // A request while the attempt is under way joins it.
    QCOMPARE(locker.lock([&](LockOutcome o) { outcomes << o; }), SessionLock::Request::merged);
    // Two requests but one answer: the callback of the merged request is not called. Were it
    // called in the same turn, the size would jump to 2 and drive() would give up.
    QVERIFY(drive(clock, [&] { return outcomes.size() == 1; }));

    if (unlock_between)
        desktop.locked = false;
    QCOMPARE(locker.lock([&](LockOutcome o) { outcomes << o; }), SessionLock::Request::started);
    QVERIFY(drive(clock, [&] { return outcomes.size() == 2; }));
    clock.advance(10.0);
    QCoreApplication::processEvents();
    // Three requests, two attempts, two answers, and none more after another ten seconds.
    QCOMPARE(outcomes.size(), 2);
    QCOMPARE(desktop.calls, calls);
    QCOMPARE(failed, failures);
}

void TestLockAttempt::system_plans_data()
{
    QTest::addColumn<QString>("os");
    QTest::addColumn<int>("first_exit");  // the first mechanism; for Windows non-zero makes LockWorkStation fail
    QTest::addColumn<bool>("first_locks");
    QTest::addColumn<int>("second_exit");
    QTest::addColumn<bool>("second_locks");
    QTest::addColumn<bool>("state_known"); // the system can tell whether the session is locked
    QTest::addColumn<int>("outcome");
    QTest::addColumn<QStringList>("calls");
    QTest::addColumn<QStringList>("lines");

    const int verified = int(LockOutcome::verified);
    const int failed = int(LockOutcome::failed);
    const int unverifiable = int(LockOutcome::unverifiable);

    // Windows has a single mechanism, so the second columns have no effect in its rows.
    QTest::newRow("Windows: locked") << "Windows" << 0 << true << 0 << false << true << verified
                                     << QStringList{"LockWorkStation"}
                                     << QStringList{"[System] Wykonano blokadę ekranu (LockWorkStation), potwierdzoną "
                                                    "przez WTSQuerySessionInformation."};
    QTest::newRow("Windows: still unlocked")
        << "Windows" << 0 << false << 0 << false << true << failed << QStringList{"LockWorkStation"}
        << QStringList{"[System] Brak potwierdzenia blokady przez LockWorkStation w ciągu 3.0 s.",
                       "[ERROR] Blokada ekranu nie powiodła się: ekran NIE jest zablokowany (próbowano: LockWorkStation)."};
    // The 5 is returned in the error text, and the fake call leaves the session unlocked. As the
    // state can be read, the final message can say that the screen is not locked.
    QTest::newRow("Windows: the call fails")
        << "Windows" << 5 << false << 0 << false << true << failed << QStringList{"LockWorkStation"}
        << QStringList{"[System] Blokada przez LockWorkStation nie zadziałała: LockWorkStation zwróciło błąd 5",
                       "[ERROR] Blokada ekranu nie powiodła się: ekran NIE jest zablokowany (próbowano: LockWorkStation)."};
    // The session does get locked here, but with no state to read the attempt does not claim it:
    // unverifiable.
    QTest::newRow("Windows: the session flags are unknown")
        << "Windows" << 0 << true << 0 << false << false << unverifiable << QStringList{"LockWorkStation"}
        << QStringList{"[System] Blokada ekranu (LockWorkStation) niepotwierdzona: żadne źródło stanu blokady nie jest "
                       "dostępne (WTSQuerySessionInformation)."};
    QTest::newRow("macOS: the keystroke locks")
        << "Darwin" << 0 << true << 0 << true << true << verified << QStringList{osascript}
        << QStringList{"[System] Wykonano blokadę ekranu (" + osascript_name +
                       "), potwierdzoną przez CGSessionCopyCurrentDictionary."};
    // osascript exits with 0, so only the unchanged state reveals that the keystroke did nothing;
    // after 3 s pmset is tried.
    QTest::newRow("macOS: the keystroke is ignored, the display's sleep locks")
        << "Darwin" << 0 << false << 0 << true << true << verified
        << QStringList{osascript, "pmset|displaysleepnow"}
        << QStringList{"[System] Brak potwierdzenia blokady przez " + osascript_name + " w ciągu 3.0 s.",
                       "[System] Wykonano blokadę ekranu (pmset displaysleepnow), potwierdzoną przez "
                       "CGSessionCopyCurrentDictionary."};
    // An exit code of 1 counts as a refusal, so pmset follows without the message about the 3 s.
    // The log joins the command with spaces, while calls uses bars.
    QTest::newRow("macOS: osascript refused")
        << "Darwin" << 1 << false << 0 << true << true << verified << QStringList{osascript, "pmset|displaysleepnow"}
        << QStringList{"[System] Blokada przez " + osascript_name +
                           " nie zadziałała: polecenie „osascript -e tell application \"System Events\" to keystroke "
                           "\"q\" using {control down, command down}” zakończyło się kodem 1",
                       "[System] Wykonano blokadę ekranu (pmset displaysleepnow), potwierdzoną przez "
                       "CGSessionCopyCurrentDictionary."};
    QTest::newRow("macOS: nothing locks")
        << "Darwin" << 0 << false << 0 << false << true << failed << QStringList{osascript, "pmset|displaysleepnow"}
        << QStringList{"[System] Brak potwierdzenia blokady przez " + osascript_name + " w ciągu 3.0 s.",
                       "[System] Brak potwierdzenia blokady przez pmset displaysleepnow w ciągu 3.0 s.",
                       "[ERROR] Blokada ekranu nie powiodła się: ekran NIE jest zablokowany (próbowano: " + osascript_name +
                           ", pmset displaysleepnow)."};
    // pmset is not tried, although its script would lock: an accepted command that nothing can
    // check ends the chain.
    QTest::newRow("macOS: no window-server session")
        << "Darwin" << 0 << true << 0 << true << false << unverifiable << QStringList{osascript}
        << QStringList{"[System] Blokada ekranu (" + osascript_name +
                       ") niepotwierdzona: żadne źródło stanu blokady nie jest dostępne (CGSessionCopyCurrentDictionary)."};
    // Names compare exactly; anything else is a free desktop, here without
    // any bus, where nothing can tell.
    const QStringList xdg_only{"[System] Blokada ekranu (xdg-screensaver lock) niepotwierdzona: żadne źródło stanu "
                               "blokady nie jest dostępne (logind (LockedHint), org.gnome.ScreenSaver, "
                               "org.freedesktop.ScreenSaver)."};
    // state_known is true but has no effect, as only the Windows and macOS readers use it. The
    // three sources here need a bus, so a command that does lock stays unconfirmed.
    QTest::newRow("Linux") << "Linux" << 0 << true << 0 << false << true << unverifiable
                           << QStringList{"xdg-screensaver|lock"} << xdg_only;
    QTest::newRow("windows in lower case") << "windows" << 0 << true << 0 << false << true << unverifiable
                                           << QStringList{"xdg-screensaver|lock"} << xdg_only;
}

void TestLockAttempt::system_plans()
{
    QFETCH(QString, os);
    QFETCH(int, first_exit);
    QFETCH(bool, first_locks);
    QFETCH(int, second_exit);
    QFETCH(bool, second_locks);
    QFETCH(bool, state_known);
    QFETCH(int, outcome);
    QFETCH(QStringList, calls);
    QFETCH(QStringList, lines);

    FakeDesktop desktop;
    ScriptedRunner runner(desktop);
    // osascript and xdg-screensaver share the first columns, because each is the first mechanism
    // of its own system; a row uses only one of them.
    runner.scripts = {{"osascript", {first_exit, first_locks}},
                      {"pmset", {second_exit, second_locks}},
                      {"xdg-screensaver", {first_exit, first_locks}}};
    // Reads the desktop at each call, so a lock made after the plan was built is seen. An empty
    // optional means that the system cannot tell.
    const auto read_state = [&]() -> std::optional<bool> {
        if (!state_known)
            return std::nullopt;
        return desktop.locked;
    };
    // Naming a connection that was never opened gives a QDBusConnection that is not connected, so
    // the test does not depend on a bus of the machine it runs on.
    const QDBusConnection no_bus(QStringLiteral("korvane-test-no-bus"));
    const LockPlatform platform{
        .runner = runner,
        .command_timeout_ms = 5000,
        .system_bus = no_bus,
        .session_bus = no_bus,
        .own = {QStringLiteral("1"), 1, 1000},
        .lock_workstation = [&]() -> std::optional<QString> {
            desktop.calls << QStringLiteral("LockWorkStation");
            if (first_exit != 0)
                return QStringLiteral("LockWorkStation zwróciło błąd %1").arg(first_exit);
            // Reached only when first_exit is 0, so a failing call changes nothing.
            desktop.locked = first_locks;
            return std::nullopt;
        },
        .windows_session_locked = read_state,
        .macos_screen_locked = read_state};

    ManualClock clock;
    std::optional<LockOutcome> result;
    CapturedStdout out;
    // The plan comes from make_lock_plan() itself here; only the calls beneath it are fake.
    LockAttempt attempt(make_lock_plan(os, platform), clock, {}, false, [&](LockOutcome o) { result = o; });
    attempt.start();
    QVERIFY(drive(clock, [&] { return result.has_value(); }));
    QCOMPARE(int(*result), outcome);
    QCOMPARE(desktop.calls, calls);
    QCOMPARE(out.lines(), lines);
}

QTEST_GUILESS_MAIN(TestLockAttempt)
#include "test_lock_attempt.moc"
