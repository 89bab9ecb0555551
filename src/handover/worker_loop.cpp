#include "handover/worker_loop.h"

#include <QCoreApplication>
#include <QEvent>
#include <QTimer>

#include <memory>

namespace korvane {

WorkerLoop::WorkerLoop() : thread_(*this) {}

WorkerLoop::~WorkerLoop()
{
    // The grace period bounds this wait unless an operation blocks the loop;
    // the program bounds its own exit separately.
    request_stop();
    wait(-1);
}

void WorkerLoop::start()
{
    thread_.start();
}

void WorkerLoop::Thread::run()
{
    auto* context = new QObject;
    {
        QMutexLocker lock(&owner_.mutex_);
        owner_.context_.store(context);
        if (owner_.stop_requested_)
            QMetaObject::invokeMethod(context, [this] { owner_.begin_stop(); }, Qt::QueuedConnection);
    }
    exec();
    {
        QMutexLocker lock(&owner_.mutex_);
        owner_.context_.store(nullptr);
    }
    // What is still queued is handed out once more: operations are dropped
    // unstarted (the loop is stopping), but objects of this thread that wait
    // to be disposed of, such as the last monitor, are destroyed here rather
    // than leaked.
    QCoreApplication::sendPostedEvents(context, QEvent::MetaCall);
    delete context;
    owner_.thread_ended_.store(true, std::memory_order_release);
}

bool WorkerLoop::submit(Operation operation)
{
    QMutexLocker lock(&mutex_);
    QObject* context = context_.load();
    if (!context)
        return false;
    hand_over(context, [this, operation = std::move(operation)] { begin_operation(operation); });
    return true;
}

void WorkerLoop::hand_over(QObject* context, std::function<void()> job)
{
    {
        const std::lock_guard handed(handed_mutex_);
        handed_.push_back(std::move(job));
    }
    QMetaObject::invokeMethod(context, [this] { run_next_handed(); }, Qt::QueuedConnection);
}

void WorkerLoop::run_next_handed()
{
    std::function<void()> job;
    {
        const std::lock_guard handed(handed_mutex_);
        if (handed_.empty())
            return;
        job = std::move(handed_.front());
        handed_.pop_front();
    }
    job();
}

void WorkerLoop::begin_operation(const Operation& operation)
{
    if (stopping_)
        return;
    ++in_flight_;
    // Shared, so that a copied completion still counts once.
    auto done = std::make_shared<std::atomic<bool>>(false);
    operation([this, done] {
        if (done->exchange(true))
            return;
        QObject* context = context_.load();
        if (!context)
            return;
        if (is_loop_thread())
            end_operation();
        else
            QMetaObject::invokeMethod(context, [this] { end_operation(); }, Qt::QueuedConnection);
    });
}

void WorkerLoop::end_operation()
{
    --in_flight_;
    if (stopping_ && in_flight_ == 0)
        thread_.quit();
}

void WorkerLoop::request_stop()
{
    QMutexLocker lock(&mutex_);
    // Remembered for a thread that has started but not yet set up its loop.
    stop_requested_ = true;
    if (QObject* context = context_.load())
        QMetaObject::invokeMethod(context, [this] { begin_stop(); }, Qt::QueuedConnection);
}

void WorkerLoop::begin_stop()
{
    if (stopping_)
        return;
    stopping_ = true;
    if (in_flight_ == 0) {
        thread_.quit();
        return;
    }
    QTimer::singleShot(stop_grace_ms, context_.load(), [this] { thread_.quit(); });
}

bool WorkerLoop::wait(int milliseconds)
{
    const bool ended = thread_.wait(QDeadlineTimer(milliseconds));
    if (ended)
        (void)thread_ended_.load(std::memory_order_acquire);
    return ended;
}

void WorkerLoop::dispose(std::function<void()> job)
{
    {
        QMutexLocker lock(&mutex_);
        if (QObject* context = context_.load()) {
            hand_over(context, std::move(job));
            return;
        }
    }
    job();
}

} // namespace korvane
