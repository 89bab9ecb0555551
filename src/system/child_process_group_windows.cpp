#include "system/child_process_group.h"

#include <QProcess>

namespace korvane {

// Windows has no process groups of this kind; the lock there needs no
// command, so ending the process itself is enough.
void start_in_own_group(QProcess&) {}

void kill_group(QProcess& process)
{
    if (process.state() != QProcess::NotRunning)
        process.kill();
}

} // namespace korvane
