#pragma once

#include "lock/lock_chain.h"
#include "system/async_command_runner.h"

#include <memory>

namespace korvane {

// A lock command; it counts as accepted when it exits with 0.
class CommandLock final : public LockMechanism {
public:
    CommandLock(AsyncCommandRunner& runner, QString program, QStringList arguments, int timeout_ms,
                QString name = {});
    QString name() const override { return name_; }
    void lock(MechanismDone done) override;

private:
    AsyncCommandRunner& runner_;
    QString program_;
    QStringList arguments_;
    int timeout_ms_;
    QString name_;
    std::unique_ptr<RunningCommand> running_;
};

} // namespace korvane
