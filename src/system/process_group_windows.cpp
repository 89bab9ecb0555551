#include "system/process_group.h"

#include <windows.h>

namespace korvane {

// Windows has no process groups that one signal ends; the command itself is
// ended, and the lock there does not run commands anyway.
void lead_own_process_group(QProcess&) {}

void kill_process_group(qint64 leader)
{
    if (HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(leader))) {
        TerminateProcess(process, 1);
        CloseHandle(process);
    }
}

} // namespace korvane
