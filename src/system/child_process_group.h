#pragma once

class QProcess;

namespace korvane {

// Makes the process, before it starts, the leader of a process group of its
// own, so that whatever it starts can be ended with it.
void start_in_own_group(QProcess& process);

// Kills the process and every process of its group at once.
void kill_group(QProcess& process);

} // namespace korvane
