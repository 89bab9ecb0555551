#pragma once

#include "app/controller.h"
#include "ble/bluez/bluez_ble_scanner.h"
#include "support/counting_lock.h"
#include "support/manual_clock.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <functional>
#include <memory>

namespace korvane::test {

// The controller and its worker loop on the real backend, working in a
// directory of its own; the clock moves by hand and locking only counts.
struct BluezControllerRig {
    QTemporaryDir dir;
    QString previous_dir = QDir::currentPath();
    bluez::BluezBleScanner ble; // created here, on the test's thread
    ManualClock clock;
    std::atomic<int> locks{0};
    GuiQueue queue;
    std::unique_ptr<Controller> controller;
    QList<GuiMessage> messages;

    BluezControllerRig()
    {
        QDir::setCurrent(dir.path());
        controller = std::make_unique<Controller>(
            queue, Controller::Services{ble, clock, [this] { return std::make_unique<CountingLock>(locks); }});
        controller->worker().start();
    }

    ~BluezControllerRig()
    {
        controller.reset();
        QDir::setCurrent(previous_dir);
    }

    // Runs `job` on the worker loop, where the backend and the monitor
    // live, and waits until it has run.
    bool on_loop(const std::function<void()>& job)
    {
        std::atomic<bool> done{false};
        if (!controller->run_coroutine([&](WorkerLoop::Finished finished) {
                job();
                done = true;
                finished();
            }))
            return false;
        return QTest::qWaitFor([&] { return done.load(); }, 5000);
    }

    // Moves the clock on the worker loop, where the watchdog lives.
    bool advance(double seconds)
    {
        return on_loop([&] { clock.advance(seconds); });
    }

    // Takes what the GUI queue holds into `messages`.
    const QList<GuiMessage>& drain()
    {
        while (auto message = queue.take())
            messages << *message;
        return messages;
    }

    bool got(const GuiMessage& message) { return drain().contains(message); }
};

} // namespace korvane::test
