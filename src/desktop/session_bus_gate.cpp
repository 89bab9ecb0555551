#include "desktop/session_bus_gate.h"

#include "core/log.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QEventLoop>

#include <climits>
#include <utility>

namespace korvane {

namespace {

// The name of a connection that is never made: asking through it fails at
// once with "not connected".
const QString waiting_name = QStringLiteral("korvane-session-bus-waiting");

// The probe's hello waits as long as the bus takes: an answer after the
// stall opens the gate all the same. (libdbus's "no timeout".)
constexpr int no_timeout = INT_MAX;

} // namespace

SessionBusGate::SessionBusGate(const QString& address, int answer_ms, std::function<QDBusConnection()> shared)
    : shared_(std::move(shared))
{
    if (address.isEmpty()) {
        open_ = true;
        return;
    }
    // A peer connection says no hello by itself and waits for nothing: the
    // hello below is sent as an ordinary call, and its answer comes back
    // like any other.
    probe_name_ = QStringLiteral("korvane-session-bus-probe-%1").arg(reinterpret_cast<quintptr>(this));
    const QDBusConnection probe = QDBusConnection::connectToPeer(address, probe_name_);
    if (!probe.isConnected()) {
        // Nothing listens there; Qt's own connection fails as fast.
        end_probe();
        open_ = true;
        return;
    }
    const QDBusMessage hello =
        QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                       QStringLiteral("org.freedesktop.DBus"), QStringLiteral("Hello"));
    auto* watcher = new QDBusPendingCallWatcher(probe.asyncCall(hello, no_timeout), this);
    // Any end counts: an answer, an error, or the bus closing the
    // connection. Only silence keeps the gate shut; the answer itself is not
    // read.
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher] {
        watcher->deleteLater();
        end_probe();
        on_answer();
    });
    stall_timer_.setSingleShot(true);
    connect(&stall_timer_, &QTimer::timeout, this, &SessionBusGate::on_stall);
    stall_timer_.start(answer_ms);
}

SessionBusGate::~SessionBusGate()
{
    end_probe();
}

bool SessionBusGate::wait()
{
    if (!open() && !stalled_) {
        QEventLoop loop;
        connect(this, &SessionBusGate::opened, &loop, &QEventLoop::quit);
        connect(&stall_timer_, &QTimer::timeout, &loop, &QEventLoop::quit);
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    }
    return open();
}

QDBusConnection SessionBusGate::connection() const
{
    return open() ? shared_() : QDBusConnection(waiting_name);
}

void SessionBusGate::on_answer()
{
    stall_timer_.stop();
    open_ = true;
    if (stalled_)
        log_line(QStringLiteral("[Core] Magistrala sesji D-Bus odpowiedziała."));
    emit opened();
}

void SessionBusGate::on_stall()
{
    stalled_ = true;
    log_line(QStringLiteral("[Core] Magistrala sesji D-Bus nie odpowiada: ochrona działa bez niej, "
                            "zasobnik i powiadomienia czekają, aż odpowie."));
}

void SessionBusGate::end_probe()
{
    const QString name = std::exchange(probe_name_, QString());
    if (!name.isEmpty())
        QDBusConnection::disconnectFromPeer(name);
}

} // namespace korvane
