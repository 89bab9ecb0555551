#pragma once

#include "app/controller.h"
#include "ble/fake/fake_ble_scanner.h"
#include "support/counting_lock.h"
#include "support/manual_clock.h"
#include "support/patience.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <functional>
#include <initializer_list>
#include <memory>

namespace korvane::test {

inline QByteArray read_file(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// A controller on the fake backend and a hand-driven clock, working in a
// directory of its own. Locking only counts, unless the rig is given a lock
// of its own.
struct ControllerRig {
    enum class Loop { Started, NotStarted };
    using MakeLock = std::function<std::unique_ptr<SessionLock>()>;

    QTemporaryDir dir;
    QString previous_dir = QDir::currentPath();
    FakeBleScanner ble;
    ManualClock clock;
    std::atomic<int> locks{0};
    GuiQueue queue;
    std::unique_ptr<Controller> controller;

    explicit ControllerRig(Loop loop = Loop::Started, const QString& working_dir = {}, MakeLock make_lock = {})
    {
        QDir::setCurrent(working_dir.isEmpty() ? dir.path() : working_dir);
        if (!make_lock)
            make_lock = [this] { return std::make_unique<CountingLock>(locks); };
        controller = std::make_unique<Controller>(queue, Controller::Services{ble, clock, std::move(make_lock)});
        if (loop == Loop::Started) {
            controller->worker().start();
            QTRY_VERIFY(controller->worker().exists());
        }
    }

    ~ControllerRig()
    {
        controller.reset();
        QDir::setCurrent(previous_dir);
    }

    // Runs `job` on the worker loop and waits until it has run.
    void on_loop(const std::function<void()>& job)
    {
        std::atomic<bool> done{false};
        QVERIFY(controller->run_coroutine([&](WorkerLoop::Finished finished) {
            job();
            done = true;
            finished();
        }));
        // Waits even after an earlier failed check, when QTRY_VERIFY would
        // return at once: the job refers to the caller's locals.
        QVERIFY(QTest::qWaitFor([&] { return done.load(); }, patience_ms));
    }

    QList<GuiMessage> messages()
    {
        QList<GuiMessage> taken;
        while (auto message = queue.take())
            taken << *message;
        return taken;
    }
};

inline QStringList events(std::initializer_list<const char*> list)
{
    QStringList result;
    for (const char* e : list)
        result << QString::fromLatin1(e);
    return result;
}

} // namespace korvane::test
