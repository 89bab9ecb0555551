/*
 * Runs a piece of work on a second thread while the calling thread watches the time and the growth
 * of the process's resident memory. A thread cannot be stopped from outside, so passing either
 * limit ends the whole program through qFatal.
 */
#include "support/bounded_call.h"

#include <QDeadlineTimer>
#include <QFile>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace korvane::test {

namespace {

qint64 resident_bytes()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        qFatal("cannot read /proc/self/statm");
    const QList<QByteArray> fields = statm.readAll().split(' ');
    // The second field counts resident pages: 2500 pages of 4096 bytes make 10240000 bytes.
    return fields.value(1).toLongLong() * ::sysconf(_SC_PAGESIZE);
}

} // namespace

void call_bounded(const std::function<void()>& work, int ceiling_ms, qint64 memory_budget)
{
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    // Measured before the thread starts, so whatever the work takes counts as growth.
    const qint64 baseline = resident_bytes();
    std::thread worker([&] {
        work();
        const std::lock_guard lock(mutex);
        done = true;
        finished.notify_one();
    });

    const QDeadlineTimer deadline(ceiling_ms);
    std::unique_lock lock(mutex);
    // Woken when the work ends; between wake-ups the memory is looked at.
    while (!finished.wait_for(lock, std::chrono::milliseconds(20), [&] { return done; })) {
        if (deadline.hasExpired())
            qFatal("the call did not return within %d ms", ceiling_ms);
        if (const qint64 grown = resident_bytes() - baseline; grown > memory_budget)
            qFatal("the call took %lld bytes of memory, more than %lld", grown, memory_budget);
    }
    lock.unlock();
    // The thread uses this function's locals by reference, so it must end before they do.
    worker.join();
}

} // namespace korvane::test
