/*
 * Answers with a constant, so nothing can fail here.
 */
#include "system/os_name.h"

namespace korvane {

QString os_name()
{
    return QStringLiteral("Windows");
}

} // namespace korvane
