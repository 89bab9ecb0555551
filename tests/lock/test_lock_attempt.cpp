// The lock attempt's chain on stand-ins: mechanisms that lock, only accept
// or refuse, sources that read a pretend session or cannot tell, and the
// Windows and macOS plans on fake system calls. Time is driven by hand.
// Kept as one program: the cases share the buses, the stand-ins and the rig.
#include "lock/lock_attempt.h"
#include "lock/lock_plans.h"
#include "lock/session_locker.h"
#include "lock/xscreensaver_lock.h"
#include "support/captured_stdout.h"
#include "support/manual_clock.h"

#include <QCoreApplication>
#include <QTest>

#include <optional>

using namespace korvane;
using korvane::test::CapturedStdout;
using korvane::test::ManualClock;

namespace {

// The session the stand-ins lock and read: the lockers' own state, and
// logind's LockedHint, which only some lockers keep up to date.
struct FakeDesktop {
    bool locked = false;
    // Kept apart from `locked` so that the two can disagree: a locker that does not tell logind
    // leaves locked true and hint false. ScriptedRunner does not touch it.
    bool hint = false;
    bool hint_follows = true; // the locker sets LockedHint as it locks
    QStringList calls;        // the mechanisms asked, in order
};

// Runs `job` on a later turn, unless `context` is gone by then.
void later(QObject* context, std::function<void()> job)
{
    QMetaObject::invokeMethod(context, std::move(job), Qt::QueuedConnection);
}

// A source of lock state whose Kind fixes both how far it is to be believed, through evidence(),
// and what and when it answers, through query(). It reads the shared FakeDesktop, so a lock made
// by a FakeMechanism shows up here without the two knowing of each other.
class FakeSource final : public LockStateSource {
public:
    enum class Kind {
        reads,    // a locker believed on its own word
        shield,   // a locker that keeps LockedHint in step (GNOME-like)
        hint,     // logind's LockedHint
        fake_yes, // a program that took a locker's name and always says yes
        absent,
        silent,   // there, but answers only when the question times out
        late,     // answers the truth 2 s after each question
        flips,    // says locked and unlocked in turn
    };

    FakeSource(QString name, Kind kind, FakeDesktop& desktop, Clock& clock)
        : name_(std::move(name)), kind_(kind), desktop_(desktop), clock_(clock)
    {
    }
    QString name() const override { return name_; }
    Evidence evidence() const override
    {
        // The hint outranks the lockers that claim to keep it in step. The kinds not named here,
        // among them absent, silent and flips, count as lockers that speak for themselves.
        if (kind_ == Kind::hint)
            return Evidence::authority;
        if (kind_ == Kind::shield || kind_ == Kind::fake_yes)
            return Evidence::follows_authority;
        return Evidence::own_word;
    }
    void query(int timeout_ms, std::function<void(LockState state)> answer) override
    {
        // Evaluated when the answer is delivered, not when the question is put, so a lock that
        // takes effect between the two is reported as locked.
        const auto truth = [this] { return desktop_.locked ? LockState::locked : LockState::unlocked; };
        switch (kind_) {
        case Kind::reads:
        case Kind::shield:
            later(&context_, [answer = std::move(answer), truth] { answer(truth()); });
            break;
        case Kind::hint:
            // Reads the hint instead of `locked`, so with hint_follows off this source goes on
            // saying unlocked after a successful lock.
            later(&context_, [this, answer = std::move(answer)] {
                answer(desktop_.hint ? LockState::locked : LockState::unlocked);
            });
            break;
        case Kind::fake_yes:
            later(&context_, [answer = std::move(answer)] { answer(LockState::locked); });
            break;
        case Kind::absent:
            later(&context_, [answer = std::move(answer)] { answer(LockState::absent); });
            break;
        case Kind::silent:
            // The handle has to be stored for the sleep to stay wanted; the next question replaces
            // it. With a timeout of 3000 ms the answer comes after 3.0 s of the manual clock, not
            // of real time.
            pending_ = clock_.sleep(timeout_ms / 1000.0,
                                    [answer = std::move(answer)] { answer(LockState::cannot_tell); });
            break;
        case Kind::late:
            // A question too short for the delay ends as a timeout: 500 ms gives cannot_tell after
            // 0.5 s, while 3000 ms gives the truth after 2.0 s, as it stands by then.
            if (timeout_ms < 2000)
                pending_ = clock_.sleep(timeout_ms / 1000.0,
                                        [answer = std::move(answer)] { answer(LockState::cannot_tell); });
            else
                pending_ = clock_.sleep(2.0, [answer = std::move(answer), truth] { answer(truth()); });
            break;
        case Kind::flips:
            // Flipped per question, before the answer is queued, and captured by value, so a later
            // question cannot change an answer still on its way. As flip_ starts false, the first
            // answer is locked, the second unlocked.
            flip_ = !flip_;
            later(&context_, [answer = std::move(answer), locked = flip_] {
                answer(locked ? LockState::locked : LockState::unlocked);
            });
            break;
        }
    }

private:
    QString name_;
    Kind kind_;
    FakeDesktop& desktop_;
    Clock& clock_;
    bool flip_ = false;
    std::unique_ptr<SleepHandle> pending_;
    // Declared last and therefore destroyed first: queued answers that capture `this` are dropped
    // before the members they use are gone.
    QObject context_;
};

// A way to lock that keeps two things apart: what it reports through `done` and what it does to
// the desktop. The chain has to cope when these disagree, so there is a kind for each combination.
class FakeMechanism final : public LockMechanism {
public:
    // In order: reports success and locks, reports success without locking, reports failure
    // without locking, reports failure although the session is now locked.
    enum class Kind { locks, accepts, refuses, refuses_but_locks };

    FakeMechanism(QString name, Kind kind, FakeDesktop& desktop) : name_(std::move(name)), kind_(kind), desktop_(desktop) {}
    QString name() const override { return name_; }
    void lock(MechanismDone done) override
    {
        // Recorded when the mechanism is asked, before its queued result, so the list gives the
        // order of asking and includes the ways that go on to refuse.
        desktop_.calls << name_;
        later(&context_, [this, done = std::move(done)] {
            // The desktop changes before `done` is called, so a question asked in reaction to the
            // result already sees the new state.
            if (kind_ == Kind::locks || kind_ == Kind::refuses_but_locks) {
                desktop_.locked = true;
                // A lock can raise the hint but never clears it; with hint_follows off, the hint
                // keeps the value it had.
                desktop_.hint = desktop_.hint || desktop_.hint_follows;
            }
            // A text means failure and carries the reason, an empty optional means success. This
            // reason is the word expected at the end of the refused_a and refused_b lines.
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
LockPlan fake_plan(const QStringList& mechanisms, const QStringList& sources, FakeDesktop& desktop, Clock& clock)
{
    // The words allowed after the colon in a mechanism entry. Adding a kind means adding it to the
    // enum and here.
    static const QMap<QString, FakeMechanism::Kind> mechanism_kinds{
        {"locks", FakeMechanism::Kind::locks},
        {"accepts", FakeMechanism::Kind::accepts},
        {"refuses", FakeMechanism::Kind::refuses},
        {"refuses_but_locks", FakeMechanism::Kind::refuses_but_locks}};
    static const QMap<QString, FakeSource::Kind> source_kinds{
        {"reads", FakeSource::Kind::reads},   {"shield", FakeSource::Kind::shield},
        {"hint", FakeSource::Kind::hint},     {"fake_yes", FakeSource::Kind::fake_yes},
        {"absent", FakeSource::Kind::absent}, {"silent", FakeSource::Kind::silent},
        {"late", FakeSource::Kind::late},     {"flips", FakeSource::Kind::flips}};
    LockPlan plan;
    for (const QString& entry : mechanisms) {
        // "a:locks" splits into the name "a" and the kind "locks". Both parts are read without a
        // check, so every entry needs its colon. The names matter too, since the expected log
        // lines quote them.
        const QStringList parts = entry.split(QLatin1Char(':'));
        plan.mechanisms.push_back(std::make_unique<FakeMechanism>(parts[0], mechanism_kinds.value(parts[1]), desktop));
    }
    for (const QString& entry : sources) {
        const QStringList parts = entry.split(QLatin1Char(':'));
        // QMap::value() answers an unknown key with a zero-valued Kind, which is `reads`; the
        // assertion stops a debug build on a misspelt kind instead of letting the row run with
        // that one.
        Q_ASSERT(source_kinds.contains(parts[1]));
        plan.sources.push_back(std::make_unique<FakeSource>(parts[0], source_kinds.value(parts[1]), desktop, clock));
    }
    return plan;
}

// Commands that exit as scripted, locking the pretend session or not.
class ScriptedRunner final : public AsyncCommandRunner {
public:
    // What one program does when run. The defaults, exit code 0 with no lock and no output, also
    // apply to a program that has no script, because start() looks it up with value().
    struct Script {
        int exit_code = 0;
        bool locks = false;
        QByteArray output;
    };

    explicit ScriptedRunner(FakeDesktop& desktop) : desktop_(desktop) {}
    QMap<QString, Script> scripts; // by program

    // Nothing is executed. The call is recorded, the script is copied, and the result is queued on
    // the returned handle. The timeout is ignored, so a scripted command always exits and never
    // hangs.
    std::unique_ptr<RunningCommand> start(const QString& program, const QStringList& arguments, int,
                                          CommandOutput, CommandDone done) override
    {
        // Program and arguments are joined with a bar, so pmset with the argument displaysleepnow
        // is recorded as "pmset|displaysleepnow", the form the expected calls use.
        desktop_.calls << (QStringList{program} + arguments).join(QLatin1Char('|'));
        auto running = std::make_unique<Running>();
        const Script script = scripts.value(program);
        // The handle's own context carries the queued result, so a caller that drops the handle
        // before the loop turns gets no answer and the desktop stays as it was.
        later(&running->context, [this, script, done = std::move(done)] {
            if (script.locks)
                desktop_.locked = true;
            done({CommandResult::Outcome::Exited, script.exit_code, {}, {}, script.output});
        });
        return running;
    }

private:
    // Holds nothing but the context; its lifetime is what keeps the command's pending result
    // alive.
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
    // 1200 steps of 0.05 s make the 60 s of pretend time. Real time hardly passes, so a chain with
    // several 3 s windows still ends at once.
    for (int step = 0; step < 1200; ++step) {
        // Events come first, then the check, then the clock: answers that need no time are heard
        // before time moves, and a condition already met costs no pretend time.
        QCoreApplication::processEvents();
        if (done())
            return true;
        clock.advance(0.05);
    }
    // Callers wrap the result in QVERIFY, which leaves the test function on false, so the lines
    // after it can rely on the condition, for instance by dereferencing the optional result.
    return false;
}

// The command as ScriptedRunner records it, joined with bars. The log writes the same command with
// spaces, and names the mechanism by the shorter text below.
const QString osascript = QStringLiteral(
    "osascript|-e|tell application \"System Events\" to keystroke \"q\" using {control down, command down}");
const QString osascript_name = QStringLiteral("osascript (Control+Command+Q)");

} // namespace

// Qt Test runs the private slots, and a slot whose name ends in _data fills the table for the slot
// of the same name without that ending. Most cases build a plan on a FakeDesktop, start a
// LockAttempt, turn the loop with drive() and then compare the outcome, the mechanisms asked and
// the exact log lines.
class TestLockAttempt : public QObject {
    Q_OBJECT

private slots:
    void chain_data();
    void chain();
    void verification_waits_its_bound();
    void a_value_that_flips_never_confirms();
    void locker_merges_and_checks_before_every_lock_data();
    void locker_merges_and_checks_before_every_lock();
    void xscreensaver_answers_data();
    void xscreensaver_answers();
    void system_plans_data();
    void system_plans();
};

// One row per course the chain can take. Values are streamed in the order of the columns and must
// match their types, which is why outcomes are cast to int here and compared as int in chain().
void TestLockAttempt::chain_data()
{
    QTest::addColumn<QStringList>("mechanisms");
    QTest::addColumn<QStringList>("sources");
    QTest::addColumn<bool>("locked_before");
    QTest::addColumn<bool>("hint_follows");
    QTest::addColumn<int>("outcome");
    QTest::addColumn<QStringList>("calls");
    QTest::addColumn<QStringList>("lines");

    const int verified = int(LockOutcome::verified);
    const int failed = int(LockOutcome::failed);
    const int unverifiable = int(LockOutcome::unverifiable);
    // The shared lines name the source "s", so a row can use them only if the source that confirms
    // has that name. They are compared to the letter, so a change of wording in the lock's log has
    // to be made here too.
    const QString locked_a = QStringLiteral("[System] Wykonano blokadę ekranu (a), potwierdzoną przez s.");
    const QString locked_b = QStringLiteral("[System] Wykonano blokadę ekranu (b), potwierdzoną przez s.");
    // The 3.0 s is the verification window of the default timing, which chain() gets by passing
    // empty braces.
    const QString unconfirmed_a = QStringLiteral("[System] Brak potwierdzenia blokady przez a w ciągu 3.0 s.");
    const QString refused_a = QStringLiteral("[System] Blokada przez a nie zadziałała: odmowa");
    const QString refused_b = QStringLiteral("[System] Blokada przez b nie zadziałała: odmowa");

    QTest::newRow("the first mechanism locks") << QStringList{"a:locks", "b:locks"} << QStringList{"s:reads"} << false
                                               << true << verified << QStringList{"a"} << QStringList{locked_a};
    // The source says unlocked throughout the window for a, so a is reported as unconfirmed and
    // only then is b asked.
    QTest::newRow("accepted but not locked: the next one")
        << QStringList{"a:accepts", "b:locks"} << QStringList{"s:reads"} << false << true << verified
        << QStringList{"a", "b"} << QStringList{unconfirmed_a, locked_b};
    // A refusal moves on without a window: there is a refused line for a but no unconfirmed one.
    QTest::newRow("refused: the next one") << QStringList{"a:refuses", "b:locks"} << QStringList{"s:reads"} << false
                                           << true << verified << QStringList{"a", "b"}
                                           << QStringList{refused_a, locked_b};
    // The lock is not credited to a way that reported a failure.
    QTest::newRow("refused, yet locked")
        << QStringList{"a:refuses_but_locks", "b:locks"} << QStringList{"s:reads"} << false << true << verified
        << QStringList{"a"}
        << QStringList{refused_a, "[System] Ekran jest zablokowany (potwierdza s), choć żaden sposób blokady nie "
                                  "zgłosił powodzenia (próbowano: a)."};
    // b reports failure, yet the source says locked after it. The success goes to a, the one way
    // that reported no failure, although a's own window had already run out.
    QTest::newRow("accepted, then refused, then locked: the accepted one is named")
        << QStringList{"a:accepts", "b:refuses_but_locks"} << QStringList{"s:reads"} << false << true << verified
        << QStringList{"a", "b"} << QStringList{unconfirmed_a, refused_b, locked_a};
    // With a source that plainly says unlocked, the verdict is failed and not unverifiable, even
    // though a reported success.
    QTest::newRow("nobody locks") << QStringList{"a:accepts", "b:refuses"} << QStringList{"s:reads"} << false << true
                                  << failed << QStringList{"a", "b"}
                                  << QStringList{unconfirmed_a, refused_b,
                                                 "[ERROR] Blokada ekranu nie powiodła się: ekran NIE jest zablokowany "
                                                 "(próbowano: a, b; stan: s: odblokowany)."};
    // Without any source, the mechanisms' own reports decide: none succeeded, so this is failed.
    // The next row differs only in that its mechanisms report success, and ends as unverifiable.
    QTest::newRow("every mechanism refuses, nothing can tell")
        << QStringList{"a:refuses", "b:refuses"} << QStringList{"s:absent"} << false << true << failed
        << QStringList{"a", "b"}
        << QStringList{refused_a, refused_b,
                       "[ERROR] Blokada ekranu nie powiodła się: żaden sposób blokady nie zadziałał (próbowano: a, b; "
                       "stan: s: brak)."};
    // Both ways are asked because nothing shows whether a worked. The final line names b, the last
    // one accepted, and there is no unconfirmed line as no window was waited out.
    QTest::newRow("nothing can tell: every way, no waiting")
        << QStringList{"a:accepts", "b:locks"} << QStringList{"s:absent", "t:absent"} << false << true << unverifiable
        << QStringList{"a", "b"}
        << QStringList{"[System] Blokada ekranu (b) niepotwierdzona: żadne źródło stanu blokady jej nie potwierdziło "
                       "(s: brak, t: brak)."};
    // An absent source neither blocks nor delays the verdict; the one that can tell is enough.
    QTest::newRow("one source tells, another cannot")
        << QStringList{"a:locks"} << QStringList{"t:absent", "s:reads"} << false << true << verified
        << QStringList{"a"} << QStringList{locked_a};
    // A source that is there but never answers is no proof either way.
    QTest::newRow("a source that never answers")
        << QStringList{"a:accepts"} << QStringList{"s:silent"} << false << true << unverifiable << QStringList{"a"}
        << QStringList{unconfirmed_a, "[System] Blokada ekranu (a) niepotwierdzona: żadne źródło stanu blokady jej nie "
                                      "potwierdziło (s: nie umie powiedzieć)."};
    // Its questions last the whole window, and its "locked" is asked again.
    QTest::newRow("answers 2 s late are heard")
        << QStringList{"a:locks"} << QStringList{"s:late"} << false << true << verified << QStringList{"a"}
        << QStringList{locked_a};
    QTest::newRow("already locked: nothing runs")
        << QStringList{"a:locks"} << QStringList{"s:reads"} << true << true << verified << QStringList{}
        << QStringList{"[System] Ekran jest już zablokowany (potwierdza s); blokady nie ponawiam."};
    // logind's LockedHint outweighs the lockers that keep it up to date:
    // their "yes" beside its "no" is a shield without a lock, or a liar.
    QTest::newRow("a false yes beside logind's no")
        << QStringList{"a:accepts"} << QStringList{"h:hint", "g:fake_yes"} << false << true << failed
        << QStringList{"a"}
        << QStringList{unconfirmed_a, "[ERROR] Blokada ekranu nie powiodła się: ekran NIE jest zablokowany "
                                      "(próbowano: a; stan: h: odblokowany, g: zablokowany)."};
    // Both sources say locked here, and the line credits h, whose evidence is the authority.
    QTest::newRow("a GNOME-like lock sets logind's hint")
        << QStringList{"a:locks"} << QStringList{"h:hint", "g:shield"} << false << true << verified
        << QStringList{"a"} << QStringList{"[System] Wykonano blokadę ekranu (a), potwierdzoną przez h."};
    // Lockers that never tell logind are believed on their own word.
    QTest::newRow("a locker that does not tell logind")
        << QStringList{"a:locks"} << QStringList{"h:hint", "s:reads"} << false << false << verified
        << QStringList{"a"} << QStringList{locked_a};
}

void TestLockAttempt::chain()
{
    QFETCH(QStringList, mechanisms);
    QFETCH(QStringList, sources);
    QFETCH(bool, locked_before);
    QFETCH(bool, hint_follows);
    QFETCH(int, outcome);
    QFETCH(QStringList, calls);
    QFETCH(QStringList, lines);

    FakeDesktop desktop;
    desktop.locked = locked_before;
    // A session locked beforehand by a locker that keeps logind informed already has the hint set;
    // otherwise the two sources would contradict each other from the start.
    desktop.hint = locked_before && hint_follows;
    desktop.hint_follows = hint_follows;
    ManualClock clock;
    std::optional<LockOutcome> result;
    // Counts the callbacks, since `result` alone would look the same after a second one.
    int answers = 0;
    // Has to exist before the attempt starts logging. The attempt is declared after everything it
    // refers to, so it is destroyed before the clock, the desktop and the capture.
    CapturedStdout out;
    LockAttempt attempt(fake_plan(mechanisms, sources, desktop, clock), clock, {}, [&](LockOutcome o) {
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
    // The clock has moved first, so sleeps left over have fired; this then delivers whatever they
    // queued.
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
        // A reference, because the source is handed to the plan and then to the attempt, while the
        // test still has to read the count.
        int& asked;
        QObject context;
        explicit CountingSource(int& a) : asked(a) {}
        QString name() const override { return QStringLiteral("s"); }
        void query(int, std::function<void(LockState)> answer) override
        {
            // Counts questions, not answers. Each answer is unlocked, so the attempt can end only
            // when its window does.
            ++asked;
            later(&context, [answer = std::move(answer)] { answer(LockState::unlocked); });
        }
    };
    LockPlan plan = fake_plan({"a:accepts"}, {}, desktop, clock);
    plan.sources.push_back(std::make_unique<CountingSource>(asked));
    std::optional<LockOutcome> result;
    double ended = 0;
    CapturedStdout out;
    LockAttempt attempt(std::move(plan), clock, {}, [&](LockOutcome o) {
        result = o;
        // Read inside the callback, so it is the moment of the verdict and not the later one at
        // which drive() notices it.
        ended = clock.now();
    });
    attempt.start();
    QVERIFY(drive(clock, [&] { return result.has_value(); }));
    QCOMPARE(*result, LockOutcome::failed);
    // One question before the lock; then the bound is 3 s, and the source is
    // asked again every 0.1 s meanwhile.
    QVERIFY2(ended - begin >= 3.0 && ended - begin < 3.2, qPrintable(QString::number(ended - begin)));
    // One question every 0.1 s for 3 s makes about 30, plus the one before the lock: 31, just
    // under the upper bound. The lower bound allows for slower rounds, since answers wait for a
    // turn of the loop and drive() moves in 0.05 s steps: one every 0.2 s gives 15 + 1 = 16.
    QVERIFY2(asked >= 16 && asked <= 32, qPrintable(QString::number(asked)));
}

// The source starts with locked and then alternates, so a single locked is heard again and again
// but never twice in a row. The attempt must not take it as proof, neither before the lock nor
// after it.
void TestLockAttempt::a_value_that_flips_never_confirms()
{
    FakeDesktop desktop;
    ManualClock clock;
    std::optional<LockOutcome> result;
    CapturedStdout out;
    LockAttempt attempt(fake_plan({"a:accepts"}, {"h:flips"}, desktop, clock), clock, {},
                        [&](LockOutcome o) { result = o; });
    attempt.start();
    QVERIFY(drive(clock, [&] { return result.has_value(); }));
    QCOMPARE(*result, LockOutcome::failed);
    // The very first answer was locked, yet a was still asked: one such answer does not count as
    // already locked.
    QCOMPARE(desktop.calls, QStringList{"a"});
    // The stem "potwierdz" is in the lines that report a confirmation, but also in "Brak
    // potwierdzenia", which reports the lack of one. Only the latter may appear.
    for (const QString& line : out.lines())
        QVERIFY2(!line.contains(QStringLiteral("potwierdz")) || line.startsWith(QStringLiteral("[System] Brak")),
                 qPrintable(line));
}

void TestLockAttempt::locker_merges_and_checks_before_every_lock_data()
{
    QTest::addColumn<QStringList>("mechanisms");
    QTest::addColumn<bool>("locked_before");
    QTest::addColumn<bool>("unlock_between");
    QTest::addColumn<QStringList>("calls");
    // One outcome per attempt, two in each row; the request that joins the first attempt adds
    // none.
    QTest::addColumn<QList<int>>("outcomes");

    const int verified = int(LockOutcome::verified);
    const int failed = int(LockOutcome::failed);
    // Each attempt asks first: a session still locked runs nothing.
    QTest::newRow("still locked") << QStringList{"a:locks"} << false << false << QStringList{"a"}
                                  << QList<int>{verified, verified};
    // The second attempt finds the session open again, so the mechanism is asked a second time.
    QTest::newRow("unlocked between the two")
        << QStringList{"a:locks"} << false << true << QStringList{"a", "a"} << QList<int>{verified, verified};
    // Locked by the user before the device left: nothing to do, and no
    // locker is asked to lock again (xscreensaver would refuse).
    QTest::newRow("locked before the first") << QStringList{"a:locks"} << true << false << QStringList{}
                                             << QList<int>{verified, verified};
    // After a failure nothing is taken for granted, and each outcome is told.
    QTest::newRow("failed twice") << QStringList{"a:accepts"} << false << false << QStringList{"a", "a"}
                                  << QList<int>{failed, failed};
}

void TestLockAttempt::locker_merges_and_checks_before_every_lock()
{
    QFETCH(QStringList, mechanisms);
    QFETCH(bool, locked_before);
    QFETCH(bool, unlock_between);
    QFETCH(QStringList, calls);
    QFETCH(QList<int>, outcomes);

    FakeDesktop desktop;
    desktop.locked = locked_before;
    ManualClock clock;
    // Filled by the callback given to the locker itself, while `results` below is filled by the
    // callbacks given with each request.
    QList<int> told;
    CapturedStdout out;
    // The locker gets a function that makes plans, not a plan. Each plan is built on the same
    // desktop, so a later attempt sees what an earlier one left behind.
    SessionLocker locker(
        clock, [&] { return fake_plan(mechanisms, {"s:reads"}, desktop, clock); },
        [&](LockOutcome o) { told << int(o); });

    QList<LockOutcome> results;
    QCOMPARE(locker.lock([&](LockOutcome o) { results << o; }), SessionLock::Request::started);
    // A request while the attempt is under way joins it.
    QCOMPARE(locker.lock([&](LockOutcome o) { results << o; }), SessionLock::Request::merged);
    // Two requests were made, but just one of their callbacks is called for the shared attempt.
    // The size check at the end, after another 10 s, would catch a late second call.
    QVERIFY(drive(clock, [&] { return results.size() == 1; }));

    if (unlock_between)
        desktop.locked = false;
    // Started and not merged: once the outcome has been told, the earlier attempt no longer counts
    // as under way.
    QCOMPARE(locker.lock([&](LockOutcome o) { results << o; }), SessionLock::Request::started);
    QVERIFY(drive(clock, [&] { return results.size() == 2; }));
    clock.advance(10.0);
    QCoreApplication::processEvents();
    QCOMPARE(results.size(), 2);
    QCOMPARE(desktop.calls, calls);
    QCOMPARE(told, outcomes);
}

// Each row is a finished command and the state read from it. Absent means no such locker here;
// cannot_tell means there may be one, but its answer is no use.
void TestLockAttempt::xscreensaver_answers_data()
{
    QTest::addColumn<int>("outcome");
    QTest::addColumn<int>("exit_code");
    QTest::addColumn<QByteArray>("output");
    QTest::addColumn<int>("state");

    const int exited = int(CommandResult::Outcome::Exited);
    QTest::newRow("locked") << exited << 0 << QByteArray("XScreenSaver 6.06: screen locked since Thu Dec 17 02:30:00 2026\n")
                            << int(LockState::locked);
    // A blanked screen is dark but not locked, so it must not pass for a lock.
    QTest::newRow("blanked") << exited << 0 << QByteArray("XScreenSaver 6.06: screen blanked since Thu Dec 17 02:30:00 2026\n")
                             << int(LockState::unlocked);
    QTest::newRow("non-blanked") << exited << 0
                                 << QByteArray("XScreenSaver 6.06: screen non-blanked since Thu Dec 17 02:30:00 2026\n")
                                 << int(LockState::unlocked);
    // The bare word is not enough; the answer has to have the shape of the real sentence.
    QTest::newRow("an answer it never gives") << exited << 0 << QByteArray("locked\n") << int(LockState::cannot_tell);
    QTest::newRow("not running on the display") << exited << 255 << QByteArray() << int(LockState::absent);
    // The exit code is 0 here, so the outcome has to be looked at before the code; otherwise a
    // command that never ran would pass for one that succeeded.
    QTest::newRow("not installed") << int(CommandResult::Outcome::FailedToStart) << 0 << QByteArray()
                                   << int(LockState::absent);
    QTest::newRow("hung") << int(CommandResult::Outcome::TimedOut) << 0 << QByteArray() << int(LockState::cannot_tell);
}

void TestLockAttempt::xscreensaver_answers()
{
    QFETCH(int, outcome);
    QFETCH(int, exit_code);
    QFETCH(QByteArray, output);
    QFETCH(int, state);
    const CommandResult result{CommandResult::Outcome(outcome), exit_code, {}, {}, output};
    // Only the reading of the answer is tested, on a result built by hand; no command runs,
    // scripted or real.
    QCOMPARE(int(XscreensaverState::read_answer(result)), state);
}

// The first_ and second_ columns script the system's ways to lock in the order they are tried.
// Windows has one way, so its rows leave the second pair unused.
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

    QTest::newRow("Windows: locked") << "Windows" << 0 << true << 0 << false << true << verified
                                     << QStringList{"LockWorkStation"}
                                     << QStringList{"[System] Wykonano blokadę ekranu (LockWorkStation), potwierdzoną "
                                                    "przez WTSQuerySessionInformation."};
    QTest::newRow("Windows: still unlocked")
        << "Windows" << 0 << false << 0 << false << true << failed << QStringList{"LockWorkStation"}
        << QStringList{"[System] Brak potwierdzenia blokady przez LockWorkStation w ciągu 3.0 s.",
                       "[ERROR] Blokada ekranu nie powiodła się: ekran NIE jest zablokowany (próbowano: LockWorkStation; "
                       "stan: WTSQuerySessionInformation: odblokowany)."};
    QTest::newRow("Windows: the call fails")
        << "Windows" << 5 << false << 0 << false << true << failed << QStringList{"LockWorkStation"}
        << QStringList{"[System] Blokada przez LockWorkStation nie zadziałała: LockWorkStation zwróciło błąd 5",
                       "[ERROR] Blokada ekranu nie powiodła się: ekran NIE jest zablokowany (próbowano: LockWorkStation; "
                       "stan: WTSQuerySessionInformation: odblokowany)."};
    // The session does get locked, but the state cannot be read, so the verdict is unverifiable
    // and not verified.
    QTest::newRow("Windows: the session flags are unknown")
        << "Windows" << 0 << true << 0 << false << false << unverifiable << QStringList{"LockWorkStation"}
        << QStringList{"[System] Blokada ekranu (LockWorkStation) niepotwierdzona: żadne źródło stanu blokady jej nie "
                       "potwierdziło (WTSQuerySessionInformation: brak)."};
    QTest::newRow("macOS: the keystroke locks")
        << "Darwin" << 0 << true << 0 << true << true << verified << QStringList{osascript}
        << QStringList{"[System] Wykonano blokadę ekranu (" + osascript_name +
                       "), potwierdzoną przez CGSessionCopyCurrentDictionary."};
    QTest::newRow("macOS: the keystroke is ignored, the display's sleep locks")
        << "Darwin" << 0 << false << 0 << true << true << verified
        << QStringList{osascript, "pmset|displaysleepnow"}
        << QStringList{"[System] Brak potwierdzenia blokady przez " + osascript_name + " w ciągu 3.0 s.",
                       "[System] Wykonano blokadę ekranu (pmset displaysleepnow), potwierdzoną przez "
                       "CGSessionCopyCurrentDictionary."};
    // The exit code 1 is taken as a refusal, so pmset follows at once, without the 3 s the row
    // above spends waiting.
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
                           ", pmset displaysleepnow; stan: CGSessionCopyCurrentDictionary: odblokowany)."};
    // Nothing can tell: every way is tried, none waited for.
    QTest::newRow("macOS: no window-server session")
        << "Darwin" << 0 << true << 0 << true << false << unverifiable << QStringList{osascript, "pmset|displaysleepnow"}
        << QStringList{"[System] Blokada ekranu (pmset displaysleepnow) niepotwierdzona: żadne źródło stanu blokady jej "
                       "nie potwierdziło (CGSessionCopyCurrentDictionary: brak)."};
    // Names compare exactly; anything else is a free desktop, here without
    // any bus and without xscreensaver, where nothing can tell: every way is
    // tried, none waited for.
    QStringList xdg_only;
    // %1 is the mechanism's name, %2 the reason it gave.
    const QString refused = QStringLiteral("[System] Blokada przez %1 nie zadziałała: %2");
    xdg_only << refused.arg("logind Session.Lock", "nie znaleziono sesji logind tego programu");
    QStringList states{"logind (LockedHint): brak"};
    for (const char* name : {"gnome.ScreenSaver", "gnome.Shell.ScreenShield", "freedesktop.ScreenSaver",
                             "mate.ScreenSaver", "cinnamon.ScreenSaver", "xfce.ScreenSaver"}) {
        // From "gnome.ScreenSaver" this makes "org.gnome.ScreenSaver", which gives one refused
        // line and one entry in the list of states. The order of the names is therefore part of
        // what is checked.
        const QString service = QStringLiteral("org.%1").arg(name);
        xdg_only << refused.arg(service + ".Lock", "usługa " + service + " nie działa");
        states << service + ": brak";
    }
    // The code 1 comes from the fixed script for xscreensaver-command in system_plans(), not from
    // a column.
    xdg_only << refused.arg("xscreensaver-command -lock", "polecenie „xscreensaver-command -lock” zakończyło się kodem 1");
    states << "xscreensaver: brak";
    xdg_only << "[System] Blokada ekranu (xdg-screensaver lock) niepotwierdzona: żadne źródło stanu blokady jej nie "
                "potwierdziło (" + states.join(", ") + ").";
    // xdg-screensaver runs before xscreensaver-command. It exits with 0, and as nothing can tell
    // whether it locked, no window runs out and its only trace in the log is the final line.
    const QStringList xdg_calls{"xdg-screensaver|lock", "xscreensaver-command|-lock"};
    // The state_known column has no effect here: that reading is wired only to the Windows and
    // macOS parts of the platform.
    QTest::newRow("Linux") << "Linux" << 0 << true << 0 << false << true << unverifiable << xdg_calls << xdg_only;
    QTest::newRow("windows in lower case") << "windows" << 0 << true << 0 << false << true << unverifiable
                                           << xdg_calls << xdg_only;
}

// Runs the real plans from make_lock_plan() with every system call replaced, so the choice of
// mechanisms, their order and their log names are tested on any machine.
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
    runner.scripts = {{"osascript", {first_exit, first_locks, {}}},
                      {"pmset", {second_exit, second_locks, {}}},
                      {"xdg-screensaver", {first_exit, first_locks, {}}},
                      {"xscreensaver-command", {1, false, {}}}};
    // Serves Windows and macOS alike and reads the desktop anew at each question. An empty
    // optional means the system cannot say, which the log shows as "brak".
    const auto read_state = [&]() -> std::optional<bool> {
        if (!state_known)
            return std::nullopt;
        return desktop.locked;
    };
    // No connection was ever opened under this name, so Qt gives back a disconnected one and the
    // D-Bus ways fail without reaching the machine's own buses.
    const QDBusConnection no_bus(QStringLiteral("korvane-test-no-bus"));
    const LockPlatform platform{
        .runner = runner,
        .command_timeout_ms = 5000,
        .system_bus = no_bus,
        .session_bus = no_bus,
        .own = {QStringLiteral("1"), 1, 1000},
        .lock_workstation = [&]() -> std::optional<QString> {
            // This way runs no command, so it has to enter itself in the calls that ScriptedRunner
            // otherwise records.
            desktop.calls << QStringLiteral("LockWorkStation");
            if (first_exit != 0)
                return QStringLiteral("LockWorkStation zwróciło błąd %1").arg(first_exit);
            // Success with first_locks false is the case of a call that is accepted but leaves the
            // session open.
            desktop.locked = first_locks;
            return std::nullopt;
        },
        .windows_session_locked = read_state,
        .macos_screen_locked = read_state};

    ManualClock clock;
    std::optional<LockOutcome> result;
    CapturedStdout out;
    LockAttempt attempt(make_lock_plan(os, platform), clock, {}, [&](LockOutcome o) { result = o; });
    attempt.start();
    QVERIFY(drive(clock, [&] { return result.has_value(); }));
    QCOMPARE(int(*result), outcome);
    // The questions to xscreensaver are not ways to lock.
    desktop.calls.removeAll(QStringLiteral("xscreensaver-command|-time"));
    QCOMPARE(desktop.calls, calls);
    QCOMPARE(out.lines(), lines);
}

// Provides a QCoreApplication, which the queued answers and processEvents() need, without
// requiring a display. The .moc file is included because a class with Q_OBJECT is defined in this
// source file.
QTEST_GUILESS_MAIN(TestLockAttempt)
#include "test_lock_attempt.moc"
