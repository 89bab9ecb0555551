#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QTimer>

#include <atomic>
#include <functional>

namespace korvane {

// Whether the session bus answers, found out without waiting on it.
//
// The first use of Qt's shared session connection greets the bus and waits
// for its answer on Qt's one D-Bus thread, where every other connection is
// made too, the system bus's included; libdbus sets no end to that wait. A
// bus that accepts connections but has stopped answering would hold up
// whoever asks first, and every connection after it, for as long as it
// stays silent. So the gate says hello
// on a connection of its own, asynchronously, and hands out the shared
// connection only once the bus has answered; until then connection() is
// one that is not connected, and whatever asks through it hears "no bus" at
// once, as on a desktop without a session bus.
//
// Made and waited for on the GUI thread; open() and connection() from any.
class SessionBusGate final : public QObject {
    Q_OBJECT

public:
    // `address` as in DBUS_SESSION_BUS_ADDRESS; empty when there is none to
    // ask, which leaves the bus to Qt as it is. The bus counts as stalled
    // when it has not answered within `answer_ms`; it is still heard later.
    // `shared` gives the connection handed out once open.
    SessionBusGate(const QString& address, int answer_ms,
                   std::function<QDBusConnection()> shared = &QDBusConnection::sessionBus);
    ~SessionBusGate() override;
    SessionBusGate(const SessionBusGate&) = delete;
    SessionBusGate& operator=(const SessionBusGate&) = delete;

    // Runs the GUI thread's events until the bus has answered or counts as
    // stalled; whether it answered.
    bool wait();

    // Whether the session bus can be asked without waiting on it: it has
    // answered, or it cannot be reached at all (Qt finds that out at once).
    bool open() const { return open_.load(); }
    // Qt's session connection once open, a connection that is not connected
    // before.
    QDBusConnection connection() const;

signals:
    // Once, on the GUI thread, when the gate opens.
    void opened();

private:
    void on_answer();
    void on_stall();
    void end_probe();

    const std::function<QDBusConnection()> shared_;
    QString probe_name_;
    QTimer stall_timer_;
    std::atomic<bool> open_{false};
    bool stalled_ = false;
};

// The session bus's address as libdbus finds it: DBUS_SESSION_BUS_ADDRESS,
// else the user's bus socket in XDG_RUNTIME_DIR where the system has one;
// empty when neither names one.
QString session_bus_address();

} // namespace korvane
