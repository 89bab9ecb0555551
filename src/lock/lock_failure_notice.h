#pragma once

#include "lock/session_lock.h"

#include <QDBusConnection>
#include <QObject>

#include <functional>
#include <optional>

namespace korvane {

// Tells the user through the desktop's notifications that the screen is
// NOT locked, or that nothing confirmed it: the window may be hidden in the
// tray, and then nothing else would. One notification for a whole run of
// attempts that did not lock: later ones replace it instead of piling up,
// and a verified lock withdraws it. Never waits; a notification that does
// not arrive is logged once the bus says so.
class LockFailureNotice {
public:
    explicit LockFailureNotice(std::function<QDBusConnection()> session_bus);
    LockFailureNotice(const LockFailureNotice&) = delete;
    LockFailureNotice& operator=(const LockFailureNotice&) = delete;

    void on_outcome(LockOutcome outcome);

private:
    void show(LockOutcome outcome);
    void withdraw(quint32 id);

    std::function<QDBusConnection()> session_bus_;
    std::optional<LockOutcome> shown_; // what the current run's notification says
    quint32 id_ = 0;                   // its id, once the server has given it
    bool sending_ = false;
    bool withdraw_when_known_ = false;
    QObject calls_;
};

} // namespace korvane
