// How long a lock takes to be known: from the advertisement that decides a
// lock to the moment the window is told that the lock is verified, on the
// GNOME-like pretend desktop (xdg-screensaver sends GNOME's Lock and exits;
// python3-dbusmock's gnome_screensaver raises its shield a second later).
// The floor, measured in the same run and interleaved with it: the same
// mock asked by a bare client for Lock and then at once for GetActive,
// which it answers as soon as the shield is up.
//
// Usage: bench_lock_latency [N]   (scripts/measure-lock-latency.sh)
//
// It starts its own private session bus, mock and stand-in command. The
// program's log goes to /dev/null; the figures go to standard output.
#include "app/controller.h"
#include "ble/fake/fake_ble_scanner.h"
#include "core/system_clock.h"
#include "lock/system_lock.h"
#include "support/dbus_mock_template.h"
#include "support/manual_clock.h"

#include <QCoreApplication>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <unistd.h>
#include <vector>

using namespace korvane;
using namespace korvane::test;

namespace {

const QString gnome = QStringLiteral("org.gnome.ScreenSaver");
const QString gnome_path = QStringLiteral("/org/gnome/ScreenSaver");

std::FILE* results = stdout;

int fail(const QString& message)
{
    std::fprintf(results, "bench_lock_latency: %s\n", qPrintable(message));
    return 1;
}

struct Spread {
    double median, low, high, q1, q3;
};

Spread spread(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const auto at = [&](double q) {
        const double position = q * static_cast<double>(values.size() - 1);
        const auto below = static_cast<size_t>(position);
        const size_t above = std::min(below + 1, values.size() - 1);
        return values[below] + (values[above] - values[below]) * (position - static_cast<double>(below));
    };
    return {at(0.5), values.front(), values.back(), at(0.25), at(0.75)};
}

void print(const char* what, const std::vector<double>& values)
{
    const Spread s = spread(values);
    std::fprintf(results, "%s: median %.1f ms, quartiles %.1f–%.1f ms, range %.1f–%.1f ms (n=%zu)\n", what, s.median,
                 s.q1, s.q3, s.low, s.high, values.size());
}

// Waits, without an event loop of its own, for the lock's answer to the window.
std::optional<GuiMessage> wait_for_lock(GuiQueue& queue, int timeout_ms)
{
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < timeout_ms) {
        while (auto message = queue.take()) {
            if (std::holds_alternative<LockFailed>(*message))
                return message;
            if (const auto* status = std::get_if<LiveStatus>(&*message); status && status->locked)
                return message;
        }
        QThread::usleep(200);
    }
    return std::nullopt;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    int rounds = 20;
    for (const QString& argument : app.arguments().mid(1))
        if (argument.toInt() > 0)
            rounds = argument.toInt();
    // The program's own log lines would bury the figures.
    results = fdopen(dup(STDOUT_FILENO), "w");
    if (!results || !std::freopen("/dev/null", "w", stdout))
        return 1;

    PrivateBus session_bus(PrivateBus::Type::session);
    if (!session_bus.ok())
        return fail(session_bus.error());
    DbusMockTemplate screensaver(session_bus, QStringLiteral("gnome_screensaver"), gnome);
    if (!screensaver.start())
        return fail(screensaver.last_error());

    // xdg-screensaver as on GNOME: sends Lock, waits for no answer, exits 0.
    QTemporaryDir dir;
    QFile script(dir.filePath(QStringLiteral("xdg-screensaver")));
    if (!script.open(QIODevice::WriteOnly))
        return fail(QStringLiteral("cannot write the stand-in command"));
    script.write(QStringLiteral("#!/bin/sh\nexec dbus-send --bus='%1' --type=method_call --dest=%2 %3 %2.Lock\n")
                     .arg(session_bus.address(), gnome, gnome_path)
                     .toUtf8());
    script.close();
    script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    qputenv("PATH", dir.path().toLocal8Bit() + ':' + qgetenv("PATH"));
    QDir::setCurrent(dir.path()); // the settings file goes here

    SystemLockSetup setup;
    setup.os_name = [] { return QStringLiteral("Linux"); };
    setup.system_bus = [] { return QDBusConnection(QStringLiteral("korvane-bench-no-system-bus")); };
    setup.session_bus = [address = session_bus.address()] {
        return QDBusConnection::connectToBus(address, QStringLiteral("korvane-bench-lock"));
    };
    setup.own_session = [] { return OwnSession{}; };
    SystemClock lock_clock;
    FakeBleScanner ble;
    ManualClock monitor_clock;
    GuiQueue queue;
    Controller controller(queue, {ble, monitor_clock, [&] { return make_system_lock(lock_clock, setup); }});
    controller.worker().start();
    // Bounded, so that a broken set-up ends the benchmark instead of hanging it.
    const auto wait_until = [](const std::function<bool()>& ready) {
        QElapsedTimer waited;
        waited.start();
        while (!ready() && waited.elapsed() < 30000)
            QThread::msleep(1);
        return ready();
    };
    if (!wait_until([&] { return controller.worker().exists(); })) {
        std::fprintf(stderr, "the worker loop did not start\n");
        return 1;
    }
    controller.on_start_protection(QStringLiteral("Phone"), -70, 1.0);
    if (!wait_until([&] { return ble.events().contains(QStringLiteral("start 1")); })) {
        std::fprintf(stderr, "the monitor did not start its scan\n");
        return 1;
    }

    const QDBusConnection client = session_bus.connect(QStringLiteral("korvane-bench-client"));
    const auto unlock = [&] {
        return screensaver.call(gnome_path, gnome, QStringLiteral("SetActive"), {false});
    };
    std::vector<double> korvane_ms;
    std::vector<double> floor_ms;
    QElapsedTimer clock;
    clock.start();
    for (int round = 0; round < rounds; ++round) {
        // The floor: Lock, then GetActive at once, which waits behind it.
        if (!unlock())
            return fail(screensaver.last_error());
        const qint64 asked = clock.nsecsElapsed();
        client.asyncCall(QDBusMessage::createMethodCall(gnome, gnome_path, gnome, QStringLiteral("Lock")));
        for (;;) {
            const QDBusMessage active = client.call(
                QDBusMessage::createMethodCall(gnome, gnome_path, gnome, QStringLiteral("GetActive")), QDBus::Block, 10000);
            if (active.type() != QDBusMessage::ReplyMessage)
                return fail(active.errorMessage());
            if (active.arguments().value(0).toBool())
                break;
        }
        floor_ms.push_back(static_cast<double>(clock.nsecsElapsed() - asked) / 1e6);

        // Korvane: a weak period, the delay, and the advertisement that decides.
        if (!unlock())
            return fail(screensaver.last_error());
        std::atomic<qint64> decided{0};
        std::atomic<bool> submitted{false};
        controller.run_coroutine([&](WorkerLoop::Finished finished) {
            ble.advertise(QStringLiteral("Phone"), -80);
            monitor_clock.advance(1.0);
            decided = clock.nsecsElapsed();
            ble.advertise(QStringLiteral("Phone"), -80);
            submitted = true;
            finished();
        });
        const auto answer = wait_for_lock(queue, 20000);
        if (!answer || !std::holds_alternative<LiveStatus>(*answer) || !submitted)
            return fail(QStringLiteral("round %1: the lock was not verified").arg(round + 1));
        korvane_ms.push_back(static_cast<double>(clock.nsecsElapsed() - decided) / 1e6);
        std::fprintf(results, "round %2d: floor %.1f ms, korvane %.1f ms\n", round + 1, floor_ms.back(),
                     korvane_ms.back());
        std::fflush(results);
    }
    print("floor (mock's Lock→GetActive true)", floor_ms);
    print("korvane (deciding advertisement→verified lock)", korvane_ms);
    std::fprintf(results, "overhead over the floor: median %.1f ms\n",
                 spread(korvane_ms).median - spread(floor_ms).median);
    controller.on_stop_protection();
    return 0;
}
