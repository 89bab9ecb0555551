#include "lock/own_session.h"

#include <QCoreApplication>

namespace korvane {

// Windows has no logind; the pid is all there is.
OwnSession own_session()
{
    OwnSession own;
    own.pid = static_cast<quint32>(QCoreApplication::applicationPid());
    return own;
}

} // namespace korvane
