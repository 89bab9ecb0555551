#include "system/process_group.h"

#include <csignal>
#include <unistd.h>

namespace korvane {

void lead_own_process_group(QProcess& process)
{
    // Runs in the child between fork and exec, where only async-signal-safe
    // calls are allowed. A command that cannot have its own group is not
    // run at all, since it could not be ended as a whole.
    process.setChildProcessModifier([] {
        if (::setpgid(0, 0) != 0)
            ::_exit(127);
    });
}

void kill_process_group(qint64 leader)
{
    // 0 and 1 would name our own group and every process we may signal.
    if (leader > 1)
        ::kill(-static_cast<pid_t>(leader), SIGKILL);
}

} // namespace korvane
