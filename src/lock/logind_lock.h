#pragma once

#include "lock/lock_chain.h"
#include "lock/own_session.h"

#include <QDBusConnection>
#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <vector>

namespace korvane {

// Finds this program's logind session: by the process id, else by
// XDG_SESSION_ID when that session is this user's, else the user's display
// session. Asks once and remembers the
// answer for as long as it lives (one lock attempt).
class LogindSession {
public:
    LogindSession(QDBusConnection system_bus, OwnSession own);
    LogindSession(const LogindSession&) = delete;
    LogindSession& operator=(const LogindSession&) = delete;

    // `found` receives the session's object path, or an empty text when
    // there is none, on a later turn of this thread's loop, unless `context`
    // is destroyed first.
    void find(QObject* context, std::function<void(const QString& path)> found);

    QDBusConnection bus() const { return bus_; }
    QObject* owner() { return &owner_; }

private:
    void by_id();
    void check_user(const QString& path);
    void by_pid();
    void by_display();
    void done(const QString& path);

    QDBusConnection bus_;
    OwnSession own_;
    QObject owner_;
    enum class State { unknown, searching, known } state_ = State::unknown;
    QString path_;
    struct Waiting {
        QPointer<QObject> context;
        std::function<void(const QString&)> found;
    };
    std::vector<Waiting> waiting_;
};

// LockedHint of the session: set by the desktop's locker.
class LogindLockedHint final : public LockStateSource {
public:
    explicit LogindLockedHint(std::shared_ptr<LogindSession> session);
    QString name() const override { return QStringLiteral("logind (LockedHint)"); }
    Evidence evidence() const override { return Evidence::authority; }
    void query(int timeout_ms, std::function<void(LockState state)> answer) override;

private:
    std::shared_ptr<LogindSession> session_;
    QObject owner_;
};

// Session.Lock: logind asks whatever locker listens for the session's Lock
// signal; whether anybody does is for the sources to tell.
class LogindSessionLock final : public LockMechanism {
public:
    explicit LogindSessionLock(std::shared_ptr<LogindSession> session);
    QString name() const override { return QStringLiteral("logind Session.Lock"); }
    void lock(MechanismDone done) override;

private:
    std::shared_ptr<LogindSession> session_;
    QObject owner_;
};

} // namespace korvane
