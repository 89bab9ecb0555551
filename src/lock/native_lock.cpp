#include "lock/native_lock.h"

namespace korvane {

// Both answer on a later turn, like every source and mechanism, so that an
// attempt never hears back while it is still asking.

CallLockState::CallLockState(QString name, std::function<std::optional<bool>()> read)
    : name_(std::move(name)), read_(std::move(read))
{
}

void CallLockState::query(int, std::function<void(LockState state)> answer)
{
    QMetaObject::invokeMethod(
        &owner_,
        [this, answer = std::move(answer)] {
            const std::optional<bool> locked = read_ ? read_() : std::nullopt;
            answer(!locked ? LockState::absent : *locked ? LockState::locked : LockState::unlocked);
        },
        Qt::QueuedConnection);
}

CallLock::CallLock(QString name, std::function<std::optional<QString>()> call)
    : name_(std::move(name)), call_(std::move(call))
{
}

void CallLock::lock(MechanismDone done)
{
    QMetaObject::invokeMethod(
        &owner_,
        [this, done = std::move(done)] {
            if (!call_) {
                done(QStringLiteral("niedostępne w tym systemie"));
                return;
            }
            done(call_());
        },
        Qt::QueuedConnection);
}

} // namespace korvane
