/*
 * Asks the kernel for its name; a failed uname gives a null string.
 */
#include "system/os_name.h"

#include <sys/utsname.h>

namespace korvane {

QString os_name()
{
    utsname info{};
    if (uname(&info) != 0)
        return {};
    return QString::fromLocal8Bit(info.sysname);
}

} // namespace korvane
