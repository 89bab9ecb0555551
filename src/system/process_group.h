#pragma once

#include <QProcess>

namespace korvane {

// A command runs as the leader of a process group of its own, so that what
// it starts in turn (a shell script's children) can be ended with it.

// Makes `process`, once started, the leader of a new process group. Call it
// before start().
void lead_own_process_group(QProcess& process);

// Kills every process of the group that the started command `leader` leads.
// Call it before the leader is reaped, while its id still names the group.
void kill_process_group(qint64 leader);

} // namespace korvane
