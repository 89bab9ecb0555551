#pragma once

#include "lock/lock_chain.h"
#include "system/async_command_runner.h"

#include <memory>

namespace korvane {

// xscreensaver has no D-Bus name: `xscreensaver-command -time` tells its
// state ("screen locked since ...").
class XscreensaverState final : public LockStateSource {
public:
    explicit XscreensaverState(AsyncCommandRunner& runner);
    QString name() const override { return QStringLiteral("xscreensaver"); }
    void query(int timeout_ms, std::function<void(LockState state)> answer) override;

    // What one answer of `xscreensaver-command -time` says.
    static LockState read_answer(const CommandResult& result);

private:
    AsyncCommandRunner& runner_;
    std::unique_ptr<RunningCommand> running_;
};

} // namespace korvane
