#pragma once

#include "lock/lock_chain.h"

#include <QObject>

#include <functional>
#include <optional>

namespace korvane {

// A source that asks a quick call of the system: locked, unlocked, or
// nothing when the system cannot tell.
class CallLockState final : public LockStateSource {
public:
    CallLockState(QString name, std::function<std::optional<bool>()> read);
    QString name() const override { return name_; }
    void query(int timeout_ms, std::function<void(LockState state)> answer) override;

private:
    QString name_;
    std::function<std::optional<bool>()> read_;
    QObject owner_;
};

// A mechanism that is a quick call of the system, returning the failure's
// text or nothing.
class CallLock final : public LockMechanism {
public:
    CallLock(QString name, std::function<std::optional<QString>()> call);
    QString name() const override { return name_; }
    void lock(MechanismDone done) override;

private:
    QString name_;
    std::function<std::optional<QString>()> call_;
    QObject owner_;
};

} // namespace korvane
