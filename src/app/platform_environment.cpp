/*
 * Sets one environment variable for Qt unless the environment already has it, even empty.
 */
#include "app/platform_environment.h"

#include <QByteArray>
#include <QtGlobal>

namespace korvane {

void set_platform_defaults()
{
    if (!qEnvironmentVariableIsSet("QT_XCB_NO_MITSHM"))
        qputenv("QT_XCB_NO_MITSHM", QByteArrayLiteral("1"));
}

} // namespace korvane
