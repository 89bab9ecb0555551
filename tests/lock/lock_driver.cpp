// Not a test by itself: the program's workstation lock, alone, for the test
// that runs real screen lockers (real_lockers.py). It is the lock the program
// builds (make_system_lock with the real setup) except that both buses are
// the private ones named on the command line, never the machine's own.
//
//   lock_driver SYSTEM_BUS_ADDRESS SESSION_BUS_ADDRESS
//
// Every line "lock" on standard input starts one attempt on the same lock
// (so a repeat sees what the first attempt left); the end of the input ends
// the program once no attempt is under way. Beside the lock's own log lines
// it prints, with the monotonic clock that time.monotonic() reads too:
//   @driver request <seconds>
//   @driver outcome <verified|failed|unverifiable> <seconds>
#include "core/log.h"
#include "core/system_clock.h"
#include "lock/system_lock.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <cstdio>
#include <unistd.h>

using namespace korvane;

namespace {

QString outcome_name(LockOutcome outcome)
{
    switch (outcome) {
    case LockOutcome::verified: return QStringLiteral("verified");
    case LockOutcome::failed: return QStringLiteral("failed");
    case LockOutcome::unverifiable: return QStringLiteral("unverifiable");
    }
    return QStringLiteral("?");
}

QString seconds(double value)
{
    return QString::number(value, 'f', 6);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    if (arguments.size() < 3 || arguments.size() > 4 || arguments[1].isEmpty() || arguments[2].isEmpty()) {
        std::fputs("usage: lock_driver SYSTEM_BUS_ADDRESS SESSION_BUS_ADDRESS [VERIFY_SECONDS]\n", stderr);
        return 2;
    }

    SystemLockSetup setup = SystemLockSetup::real();
    // A whole desktop on a loaded machine may take longer than the usual
    // window to raise its lock screen; the test asks about the verdict, not
    // about that desktop's speed.
    if (arguments.size() == 4) {
        bool ok = false;
        const double verify = arguments[3].toDouble(&ok);
        if (!ok || verify <= 0) {
            std::fputs("lock_driver: VERIFY_SECONDS must be a positive number\n", stderr);
            return 2;
        }
        setup.timing.verify_seconds = verify;
    }
    setup.system_bus = [address = arguments[1]] {
        return QDBusConnection::connectToBus(address, QStringLiteral("korvane-driver-system"));
    };
    setup.session_bus = [address = arguments[2]] {
        return QDBusConnection::connectToBus(address, QStringLiteral("korvane-driver-session"));
    };
    SystemClock clock;
    const auto lock = make_system_lock(clock, setup);
    lock->prepare();

    bool busy = false;
    bool input_ended = false;
    QByteArray pending;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    const auto start_lock = [&] {
        busy = true;
        log_line(QStringLiteral("@driver request %1").arg(seconds(clock.now())));
        lock->lock([&](LockOutcome outcome) {
            log_line(QStringLiteral("@driver outcome %1 %2").arg(outcome_name(outcome), seconds(clock.now())));
            busy = false;
            if (input_ended)
                app.quit();
        });
    };
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        char buffer[256];
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got <= 0) {
            input.setEnabled(false);
            input_ended = true;
            if (!busy)
                app.quit();
            return;
        }
        pending.append(buffer, got);
        qsizetype end = 0;
        while ((end = pending.indexOf('\n')) >= 0) {
            const QByteArray line = pending.left(end).trimmed();
            pending.remove(0, end + 1);
            if (line == "lock" && !busy)
                start_lock();
        }
    });
    return app.exec();
}
