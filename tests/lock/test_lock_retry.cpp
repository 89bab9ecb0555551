// The retries of a lock that did not take, on a hand-driven clock: the
// growing pause, and each way a run of retries ends.
#include "lock/lock_retry.h"
#include "support/manual_clock.h"

#include <QTest>

using namespace korvane;
using korvane::test::ManualClock;

namespace {

// The retry under test, with a device whose absence the case sets and a
// count of the tries it asked for.
struct RetryRig {
    ManualClock clock;
    bool away = false;
    int tries = 0;
    LockRetry retry{clock, [this] { return away; }, [this] { ++tries; }};
};

} // namespace

class TestLockRetry : public QObject {
    Q_OBJECT

private slots:
    void runs_of_retries_data();
    void runs_of_retries();
};

// Each step is one word, some with a number and an expectation after "->":
//   away / here      the device is away / not away (nothing is told)
//   heard            a reading came in (with the device as it now is)
//   fail -> N|none   a lock did not take: the pause returned, or no retry
//   held             a lock holds
//   drop             the pending try is dropped (its thread ends)
//   wait S -> N      S seconds pass; N tries were asked for in all
//   pending yes|no   whether a try is due
void TestLockRetry::runs_of_retries_data()
{
    QTest::addColumn<QStringList>("steps");

    QTest::newRow("the pause doubles up to a minute, not a moment early")
        << QStringList{"away",          "fail -> 5",  "wait 4.5 -> 0", "wait 0.5 -> 1", "fail -> 10",
                       "wait 9.5 -> 1", "wait 0.5 -> 2", "fail -> 20", "wait 20 -> 3",  "fail -> 40",
                       "wait 40 -> 4",  "fail -> 60", "wait 60 -> 5",  "fail -> 60",    "wait 60 -> 6",
                       "pending no"};
    QTest::newRow("a device that is not away gets no retry")
        << QStringList{"here", "fail -> none", "pending no", "wait 600 -> 0"};
    QTest::newRow("a lock that holds ends the run")
        << QStringList{"away", "fail -> 5", "wait 5 -> 1", "fail -> 10", "held", "pending no", "wait 600 -> 1",
                       "fail -> 5"};
    QTest::newRow("the device back cancels the due try and the next run starts afresh")
        << QStringList{"away", "fail -> 5",   "wait 5 -> 1", "fail -> 10", "here",
                       "heard", "pending no", "wait 600 -> 1", "away",      "fail -> 5"};
    QTest::newRow("a reading while still away keeps the run")
        << QStringList{"away", "fail -> 5", "heard", "pending yes", "wait 5 -> 1", "fail -> 10"};
    QTest::newRow("a due try that finds the device not away ends the run")
        << QStringList{"away", "fail -> 5", "wait 5 -> 1", "fail -> 10", "here", "wait 10 -> 1", "pending no",
                       "away", "fail -> 5"};
    QTest::newRow("a dropped try keeps the pause")
        << QStringList{"away", "fail -> 5", "wait 5 -> 1", "fail -> 10", "drop", "pending no", "wait 600 -> 1",
                       "fail -> 20"};
    QTest::newRow("a later failure replaces the due try")
        << QStringList{"away", "fail -> 5", "fail -> 10", "wait 5 -> 0", "wait 5 -> 1", "wait 600 -> 1"};
}

void TestLockRetry::runs_of_retries()
{
    QFETCH(QStringList, steps);

    RetryRig rig;
    for (const QString& step : steps) {
        const QStringList parts = step.split(QLatin1Char(' '));
        const QString& word = parts[0];
        const QString expected = parts.size() > 1 ? parts.last() : QString();
        if (word == QLatin1String("away")) {
            rig.away = true;
        } else if (word == QLatin1String("here")) {
            rig.away = false;
        } else if (word == QLatin1String("heard")) {
            rig.retry.device_heard();
        } else if (word == QLatin1String("fail")) {
            const std::optional<double> pause = rig.retry.lock_not_taken();
            const QString got = pause ? QString::number(*pause) : QStringLiteral("none");
            QVERIFY2(got == expected, qPrintable(step + QStringLiteral(": got ") + got));
        } else if (word == QLatin1String("held")) {
            rig.retry.lock_held();
        } else if (word == QLatin1String("drop")) {
            rig.retry.drop_pending();
        } else if (word == QLatin1String("wait")) {
            rig.clock.advance(parts[1].toDouble());
            QVERIFY2(rig.tries == expected.toInt(),
                     qPrintable(step + QStringLiteral(": got ") + QString::number(rig.tries)));
        } else if (word == QLatin1String("pending")) {
            QVERIFY2(rig.retry.is_pending() == (expected == QLatin1String("yes")), qPrintable(step));
        } else {
            QFAIL(qPrintable(QStringLiteral("unknown step: ") + step));
        }
    }
    // Only what a clock wakes up is pending: nothing is left behind by a run that ended.
    QCOMPARE(rig.clock.pending_sleeps(), rig.retry.is_pending() ? 1 : 0);
}

QTEST_GUILESS_MAIN(TestLockRetry)
#include "test_lock_retry.moc"
