#include "lock/own_session.h"

#include <QtGlobal>

#include <unistd.h>

namespace korvane {

OwnSession own_session()
{
    OwnSession own;
    // logind's ids are short; anything longer is not one of them.
    const QString id = qEnvironmentVariable("XDG_SESSION_ID");
    if (id.size() <= 64)
        own.session_id = id;
    own.pid = static_cast<quint32>(::getpid());
    own.uid = static_cast<quint32>(::getuid());
    return own;
}

} // namespace korvane
