// Data races written on purpose, for tsan_planted_races.cmake. Each run makes
// one of them (or, with "handed_over", none), so that a suppression in
// tests/tsan.supp that reaches past Qt's and libstdc++'s own code into the
// project's shows up as a race that goes unreported.
//
// Every planted access is in a function named planted_*, so the check can
// tell a report of the planted race from any other.
//
// The two threads of a race are put in order by a relaxed flag: the runtime
// derives no ordering from a relaxed load, so the second access always meets
// the first one unordered, and the race is found on every run.

#include <QCoreApplication>
#include <QList>
#include <QObject>
#include <QString>
#include <QThread>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

namespace {

// One thread says it has made its access; the other waits for that. A wait
// that outlasts the ceiling ends the run without a race, which the check
// counts as a failure. Aligned to a line of its own: the runtime remembers a
// few accesses per 8 bytes of memory, and the waiting thread's many loads of
// the flag must not push the planted access next to it out of that memory.
class alignas(64) Unordered {
public:
    void raise() { raised_.store(true, std::memory_order_relaxed); }

    void wait() const
    {
        const auto ceiling = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!raised_.load(std::memory_order_relaxed)) {
            if (std::chrono::steady_clock::now() > ceiling) {
                std::fputs("the other thread never made its access\n", stderr);
                std::exit(2);
            }
            std::this_thread::yield();
        }
    }

private:
    std::atomic<bool> raised_{false};
};

// Stands for a proximity monitor: what the GUI thread sets and the worker
// loop reads.
struct Monitor {
    int threshold = -70;
    int readings = 0;
};

// A thread with a running event loop, as the worker loop has. It runs until
// the process ends: ending a QThread and destroying it on another thread
// frees Qt's own data for that thread after QThread::wait, which orders
// nothing that the runtime can see, and these races are not about that.
class LoopThread {
public:
    static LoopThread& instance()
    {
        static auto* const loop = new LoopThread;
        return *loop;
    }
    QObject* target() { return &target_; }

private:
    LoopThread()
    {
        thread_.start();
        target_.moveToThread(&thread_);
    }

    QThread thread_;
    QObject target_;
};

[[gnu::noinline]] void planted_scanner_write_on_gui(Monitor& monitor) { monitor.threshold = -60; }
[[gnu::noinline]] int planted_scanner_read_on_worker(const Monitor& monitor) { return monitor.threshold; }

// The monitor is replaced whole through std::atomic<std::shared_ptr>, as
// Controller::scanner_ is, but a field of it is then written on one thread
// and read on another with nothing between them.
int scanner_field()
{
    std::atomic<std::shared_ptr<Monitor>> scanner;
    scanner.store(std::make_shared<Monitor>());
    Unordered written;
    std::thread worker([&] {
        written.wait();
        const auto monitor = scanner.load();
        std::printf("threshold %d\n", planted_scanner_read_on_worker(*monitor));
    });
    // The GUI thread keeps its share while the worker loads its own.
    const auto monitor = scanner.load();
    planted_scanner_write_on_gui(*monitor);
    written.raise();
    worker.join();
    return 0;
}

[[gnu::noinline]] void planted_scanner_count_on_worker(Monitor& monitor) { ++monitor.readings; }

// The worker keeps a reference to the monitor but not a share of it, so the
// last share is the one in the std::atomic<std::shared_ptr>, and the monitor
// is freed, from libstdc++'s own code, while the worker may still use it.
int scanner_outlived()
{
    auto scanner = std::make_unique<std::atomic<std::shared_ptr<Monitor>>>(std::make_shared<Monitor>());
    auto& current = *scanner;
    Unordered counted;
    std::thread worker([&current, &counted] {
        Monitor& monitor = *current.load();
        planted_scanner_count_on_worker(monitor);
        counted.raise();
    });
    counted.wait();
    scanner.reset();
    worker.join();
    return 0;
}

[[gnu::noinline]] void planted_queued_write_in_lambda(int& value) { value = 1; }
[[gnu::noinline]] void planted_queued_write_on_main(int& value) { value = 2; }

// A lambda posted with QMetaObject::invokeMethod runs on the loop thread and
// writes what the main thread writes too.
int queued_lambda()
{
    alignas(64) int value = 0;
    Unordered written;
    LoopThread& loop = LoopThread::instance();
    QMetaObject::invokeMethod(
        loop.target(),
        [&value, &written] {
            planted_queued_write_in_lambda(value);
            written.raise();
        },
        Qt::QueuedConnection);
    written.wait();
    planted_queued_write_on_main(value);
    return 0;
}

[[gnu::noinline]] void planted_string_write_on_worker(QString& text) { text[0] = u'X'; }

// A string that Qt's own code made on the main thread is written on another
// thread that was handed it without any ordering.
int string_two_threads()
{
    std::atomic<QString*> shared{nullptr};
    std::thread worker([&] {
        const auto ceiling = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        QString* text = nullptr;
        while (!(text = shared.load(std::memory_order_relaxed))) {
            if (std::chrono::steady_clock::now() > ceiling)
                std::exit(2);
            std::this_thread::yield();
        }
        planted_string_write_on_worker(*text);
    });
    QString text = QString::number(123456789);
    shared.store(&text, std::memory_order_relaxed);
    worker.join();
    std::printf("%s\n", qPrintable(text));
    return 0;
}

[[gnu::noinline]] void planted_list_write_on_worker(QList<QString>& list) { list[1] = QString(); }

// The same with a list that Qt's own code made and filled.
int list_two_threads()
{
    std::atomic<QList<QString>*> shared{nullptr};
    std::thread worker([&] {
        const auto ceiling = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        QList<QString>* list = nullptr;
        while (!(list = shared.load(std::memory_order_relaxed))) {
            if (std::chrono::steady_clock::now() > ceiling)
                std::exit(2);
            std::this_thread::yield();
        }
        planted_list_write_on_worker(*list);
    });
    QList<QString> list = QStringLiteral("near far gone away").split(u' ');
    shared.store(&list, std::memory_order_relaxed);
    worker.join();
    std::printf("%d\n", int(list.size()));
    return 0;
}

// What the project does all the time, ordered by Qt's and libstdc++'s own
// synchronisation only: strings and lists handed to a loop thread inside
// queued lambdas and dropped there, and a monitor replaced whole while
// another thread loads it. Nothing here may be reported.
int handed_over()
{
    constexpr int rounds = 200;
    std::atomic<int> seen{0};
    {
        LoopThread& loop = LoopThread::instance();
        for (int i = 0; i < rounds; ++i) {
            const QString name = QString::number(i);
            const QList<QString> names{name, name + name};
            QMetaObject::invokeMethod(
                loop.target(),
                [name, names, &seen] {
                    if (name.size() + names.size() > 0)
                        seen.fetch_add(1, std::memory_order_relaxed);
                },
                Qt::QueuedConnection);
        }
        const auto ceiling = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (seen.load(std::memory_order_relaxed) < rounds) {
            if (std::chrono::steady_clock::now() > ceiling) {
                std::fputs("the loop thread did not run every lambda\n", stderr);
                return 2;
            }
            std::this_thread::yield();
        }
    }

    std::atomic<std::shared_ptr<Monitor>> scanner;
    scanner.store(std::make_shared<Monitor>());
    std::atomic<bool> stopped{false};
    std::thread worker([&] {
        int sum = 0;
        while (!stopped.load(std::memory_order_relaxed))
            if (const auto monitor = scanner.load())
                sum += monitor->threshold;
        std::printf("%d\n", sum != 0);
    });
    for (int i = 0; i < rounds; ++i) {
        auto monitor = std::make_shared<Monitor>();
        monitor->threshold = -i;
        scanner.store(std::move(monitor));
        std::this_thread::yield();
    }
    stopped.store(true, std::memory_order_relaxed);
    worker.join();
    std::puts("handed over");
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QString name = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    if (name == u"scanner_field")
        return scanner_field();
    if (name == u"scanner_outlived")
        return scanner_outlived();
    if (name == u"queued_lambda")
        return queued_lambda();
    if (name == u"string_two_threads")
        return string_two_threads();
    if (name == u"list_two_threads")
        return list_two_threads();
    if (name == u"handed_over")
        return handed_over();
    std::fprintf(stderr, "usage: %s scanner_field|scanner_outlived|queued_lambda|string_two_threads|"
                         "list_two_threads|handed_over\n", argv[0]);
    return 2;
}
