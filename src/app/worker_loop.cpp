#include "app/worker_loop.h"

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
    thread_.wait();
    (void)thread_ended_.load(std::memory_order_acquire);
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
    {
        const std::lock_guard handed(submitted_mutex_);
        submitted_.push_back(std::move(operation));
    }
    QMetaObject::invokeMethod(context, [this] { begin_next_operation(); }, Qt::QueuedConnection);
    return true;
}

void WorkerLoop::begin_next_operation()
{
    Operation operation;
    {
        const std::lock_guard handed(submitted_mutex_);
        if (submitted_.empty())
            return;
        operation = std::move(submitted_.front());
        submitted_.pop_front();
    }
    begin_operation(operation);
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
            {
                const std::lock_guard handed(submitted_mutex_);
                disposals_.push_back(std::move(job));
            }
            QMetaObject::invokeMethod(context, [this] { run_next_disposal(); }, Qt::QueuedConnection);
            return;
        }
    }
    job();
}

void WorkerLoop::run_next_disposal()
{
    std::function<void()> job;
    {
        const std::lock_guard handed(submitted_mutex_);
        if (disposals_.empty())
            return;
        job = std::move(disposals_.front());
        disposals_.pop_front();
    }
    job();
}

} // namespace korvane
