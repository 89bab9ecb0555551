#pragma once

#include <QMutex>
#include <QThread>

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>

namespace korvane {

// The one background thread on which every BLE operation runs, with its own
// Qt event loop. Operations are handed over from any thread and start in the
// order of submission; each reports when it is complete, which lets a stop
// request wait a bounded time for work that is already under way.
class WorkerLoop {
public:
    using Finished = std::function<void()>;
    // Runs on the loop; calls `finished` exactly once, now or later.
    using Operation = std::function<void(Finished finished)>;

    // How long a stop request waits for operations under way.
    static constexpr int stop_grace_ms = 1500;

    WorkerLoop();
    // Stops the loop and waits for its thread.
    ~WorkerLoop();
    WorkerLoop(const WorkerLoop&) = delete;
    WorkerLoop& operator=(const WorkerLoop&) = delete;

    // Starts the thread. Returns at once, before the loop exists.
    void start();

    // Hands an operation to the loop. Before the loop exists, or after it has
    // ended, the operation is dropped and false is returned.
    bool submit(Operation operation);

    // Thread-safe. Operations submitted before the request still start; the
    // loop ends once all operations under way have finished, or after the
    // grace period, whichever comes first. Later submissions are dropped.
    void request_stop();

    // Waits for the thread to end; true if it has.
    bool wait(int milliseconds);

    bool exists() const { return context_.load() != nullptr; }
    bool is_loop_thread() const { return QThread::currentThread() == &thread_; }

    // Runs `job` as a later turn of the loop while the loop exists, here and
    // now otherwise. Objects of the loop's thread are destroyed this way, never
    // from inside one of their own callbacks.
    void dispose(std::function<void()> job);

private:
    class Thread final : public QThread {
    public:
        explicit Thread(WorkerLoop& owner) : owner_(owner) {}

    protected:
        void run() override;

    private:
        WorkerLoop& owner_;
    };

    void begin_operation(const Operation& operation);
    // Queues `job` for the loop's thread and posts one call to run it;
    // called under mutex_ with the loop's context.
    void hand_over(QObject* context, std::function<void()> job);
    // Runs the oldest job handed over.
    void run_next_handed();
    void end_operation();
    void begin_stop();

    Thread thread_;
    QMutex mutex_; // guards posting to the context against its teardown
    std::atomic<QObject*> context_{nullptr};
    bool stop_requested_ = false; // guarded by mutex_
    // Operations and disposal jobs on their way to the loop's thread, in
    // the order given, handed over under a standard mutex: one that thread
    // sanitizers see, unlike the locks inside Qt's event queue.
    std::mutex handed_mutex_;
    std::deque<std::function<void()>> handed_;
    // Set as the thread's last step and read after waiting for it, so that
    // thread sanitizers see the thread's work end before this object does:
    // QThread::wait orders it with locks they cannot see.
    std::atomic<bool> thread_ended_{false};
    // Touched only on the loop's thread.
    int in_flight_ = 0;
    bool stopping_ = false;
};

} // namespace korvane
