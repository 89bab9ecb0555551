#include "system/child_process_group.h"

#include <QProcess>

#include <csignal>
#include <unistd.h>

namespace korvane {

void start_in_own_group(QProcess& process)
{
    // Runs in the child between fork and exec: async-signal-safe calls only.
    process.setChildProcessModifier([] { ::setpgid(0, 0); });
}

void kill_group(QProcess& process)
{
    // While QProcess reports the process as running it has not reaped it, so
    // its id, and with it the group's, cannot belong to anybody else yet.
    if (process.state() == QProcess::NotRunning)
        return;
    const qint64 pid = process.processId();
    if (pid > 0)
        ::kill(static_cast<pid_t>(-pid), SIGKILL);
    // In case the child had not made its group yet.
    process.kill();
}

} // namespace korvane
