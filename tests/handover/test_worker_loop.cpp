#include "core/system_clock.h"
#include "handover/worker_loop.h"
#include "support/patience.h"

#include <QElapsedTimer>
#include <QMutex>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <thread>
#include <vector>

using namespace korvane;
using korvane::test::patience_ms;

namespace {

// Blocks until the loop exists, which start() does not wait for.
void wait_for_loop(WorkerLoop& loop)
{
    QTRY_VERIFY_WITH_TIMEOUT(loop.exists(), patience_ms);
}

} // namespace

class TestWorkerLoop : public QObject {
    Q_OBJECT

private slots:
    void submission_before_loop_exists_never_runs();
    void submissions_start_in_order_on_the_loop();
    void submissions_from_many_threads_all_run();
    void stop_waits_for_work_under_way_data();
    void stop_waits_for_work_under_way();
    void stop_right_after_start_ends_the_thread();
    void submissions_after_stop_are_dropped();
    void dispose_runs_on_the_loop_or_here();
    void disposal_left_by_the_last_operation_still_runs();
    void sleeps_on_the_loop_wake_and_cancel();
};

void TestWorkerLoop::submission_before_loop_exists_never_runs()
{
    std::atomic<int> ran{0};
    WorkerLoop loop;
    QVERIFY(!loop.submit([&ran](WorkerLoop::Finished finished) { ++ran; finished(); }));
    loop.start();
    wait_for_loop(loop);
    if (QTest::currentTestFailed())
        return;
    QVERIFY(loop.submit([&ran](WorkerLoop::Finished finished) { ran += 10; finished(); }));
    QTRY_COMPARE(ran.load(), 10);
    // Operations run in the order submitted: once a later one has run, the
    // refused one would have run before it.
    QVERIFY(loop.submit([&ran](WorkerLoop::Finished finished) { ran += 100; finished(); }));
    QTRY_COMPARE_WITH_TIMEOUT(ran.load(), 110, patience_ms);
}

void TestWorkerLoop::submissions_start_in_order_on_the_loop()
{
    WorkerLoop loop;
    loop.start();
    wait_for_loop(loop);
    if (QTest::currentTestFailed())
        return;

    QMutex mutex;
    QList<int> order;
    std::atomic<bool> all_on_loop{true};
    for (int i = 0; i < 100; ++i) {
        QVERIFY(loop.submit([&, i](WorkerLoop::Finished finished) {
            all_on_loop = all_on_loop && loop.is_loop_thread();
            QMutexLocker lock(&mutex);
            order << i;
            finished();
        }));
    }
    QTRY_COMPARE(([&] { QMutexLocker lock(&mutex); return order.size(); }()), 100);
    QList<int> expected;
    for (int i = 0; i < 100; ++i)
        expected << i;
    QCOMPARE(order, expected);
    QVERIFY(all_on_loop);
    QVERIFY(!loop.is_loop_thread());
}

void TestWorkerLoop::submissions_from_many_threads_all_run()
{
    WorkerLoop loop;
    loop.start();
    wait_for_loop(loop);
    if (QTest::currentTestFailed())
        return;

    std::atomic<int> ran{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 250; ++i)
                loop.submit([&ran](WorkerLoop::Finished finished) { ++ran; finished(); });
        });
    }
    for (auto& thread : threads)
        thread.join();
    QTRY_COMPARE(ran.load(), 1000);
}

void TestWorkerLoop::stop_waits_for_work_under_way_data()
{
    QTest::addColumn<int>("finishes_after_ms"); // -1: never
    QTest::addColumn<bool>("finished");
    QTest::addColumn<int>("at_least_ms");
    QTest::addColumn<int>("at_most_ms");

    // Ends as soon as the work is done, not at the end of the grace period
    // (the upper bounds are loose: a busy machine runs timers late).
    QTest::newRow("nothing under way") << 0 << true << 0 << WorkerLoop::stop_grace_ms - 1;
    QTest::newRow("finishes within the grace period") << 300 << true << 300 << WorkerLoop::stop_grace_ms - 1;
    QTest::newRow("never finishes: abandoned after the grace period")
        << -1 << false << WorkerLoop::stop_grace_ms << patience_ms;
}

void TestWorkerLoop::stop_waits_for_work_under_way()
{
    QFETCH(int, finishes_after_ms);
    QFETCH(bool, finished);
    QFETCH(int, at_least_ms);
    QFETCH(int, at_most_ms);

    WorkerLoop loop;
    loop.start();
    wait_for_loop(loop);
    if (QTest::currentTestFailed())
        return;

    std::atomic<bool> started{false};
    std::atomic<bool> done{false};
    QElapsedTimer timer;
    timer.start();
    // Finishes later from a timer of the loop, as a scan's stop would.
    loop.submit([&](WorkerLoop::Finished finish) {
        started = true;
        if (finishes_after_ms == 0) {
            done = true;
            finish();
        } else if (finishes_after_ms > 0) {
            QTimer::singleShot(finishes_after_ms, [&done, finish] { done = true; finish(); });
        }
    });
    QTRY_VERIFY(started.load());
    loop.request_stop();
    QVERIFY(loop.wait(patience_ms));
    const qint64 elapsed = timer.elapsed();
    QCOMPARE(done.load(), finished);
    QVERIFY2(elapsed >= at_least_ms && elapsed <= at_most_ms, qPrintable(QString::number(elapsed)));
    QVERIFY(!loop.exists());
}

void TestWorkerLoop::stop_right_after_start_ends_the_thread()
{
    WorkerLoop loop;
    loop.start();
    loop.request_stop();
    QVERIFY(loop.wait(2000));
}

void TestWorkerLoop::submissions_after_stop_are_dropped()
{
    WorkerLoop loop;
    loop.start();
    wait_for_loop(loop);
    if (QTest::currentTestFailed())
        return;
    std::atomic<int> ran{0};
    loop.request_stop();
    // Submitted after the request but possibly before the loop has ended:
    // dropped either way.
    loop.submit([&ran](WorkerLoop::Finished finished) { ++ran; finished(); });
    QVERIFY(loop.wait(2000));
    QVERIFY(!loop.submit([&ran](WorkerLoop::Finished finished) { ++ran; finished(); }));
    QCOMPARE(ran.load(), 0);
}

void TestWorkerLoop::dispose_runs_on_the_loop_or_here()
{
    WorkerLoop loop;
    // No loop yet: right here.
    bool here = false;
    loop.dispose([&here] { here = true; });
    QVERIFY(here);

    loop.start();
    wait_for_loop(loop);
    if (QTest::currentTestFailed())
        return;
    std::atomic<bool> on_loop{false};
    std::atomic<bool> ran{false};
    std::atomic<bool> ran_at_once{true};
    // Even from the loop's own thread, a later turn of the loop.
    loop.submit([&](WorkerLoop::Finished finished) {
        loop.dispose([&] {
            on_loop = loop.is_loop_thread();
            ran = true;
        });
        ran_at_once = ran.load();
        finished();
    });
    QTRY_VERIFY(ran.load());
    QVERIFY(!ran_at_once);
    QVERIFY(on_loop);
}

void TestWorkerLoop::disposal_left_by_the_last_operation_still_runs()
{
    WorkerLoop loop;
    loop.start();
    wait_for_loop(loop);
    if (QTest::currentTestFailed())
        return;

    // As a monitor's stop does at quit: the operation hands its object back
    // to the loop to be destroyed, then finishes, which ends the loop.
    std::atomic<bool> disposed{false};
    std::atomic<bool> on_loop{false};
    loop.submit([&](WorkerLoop::Finished finished) {
        QTimer::singleShot(100, [&, finished] {
            loop.dispose([&] {
                on_loop = loop.is_loop_thread();
                disposed = true;
            });
            finished();
        });
    });
    loop.request_stop();
    QVERIFY(loop.wait(3000));
    QVERIFY(disposed);
    QVERIFY(on_loop);
}

void TestWorkerLoop::sleeps_on_the_loop_wake_and_cancel()
{
    WorkerLoop loop;
    loop.start();
    wait_for_loop(loop);
    if (QTest::currentTestFailed())
        return;

    SystemClock clock;
    std::atomic<int> wakes{0};
    std::atomic<int> cancelled_wakes{0};
    std::unique_ptr<SleepHandle> again;
    std::unique_ptr<SleepHandle> cancelled;
    const double started = clock.now();
    std::atomic<double> woke_at{0};
    loop.submit([&](WorkerLoop::Finished finished) {
        cancelled = clock.sleep(0.05, [&] { ++cancelled_wakes; });
        // A sleeper that sleeps again from its own wake-up, dropping the
        // handle that woke it, as the watchdog does.
        again = clock.sleep(0.05, [&, finished] {
            ++wakes;
            woke_at = clock.now();
            again = clock.sleep(0.05, [&, finished] {
                ++wakes;
                again.reset();
                finished();
            });
        });
        cancelled.reset();
    });
    QTRY_COMPARE_WITH_TIMEOUT(wakes.load(), 2, patience_ms);
    QVERIFY(woke_at.load() - started >= 0.04);
    // The loop's timers fire in the order they are due: the cancelled one
    // was due with the first wake-up, so by the second it would have fired.
    QCOMPARE(cancelled_wakes.load(), 0);
    loop.request_stop();
    QVERIFY(loop.wait(2000));
}

QTEST_GUILESS_MAIN(TestWorkerLoop)
#include "test_worker_loop.moc"
