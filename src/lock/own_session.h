#pragma once

#include <QString>

#include <optional>

namespace korvane {

// What identifies this program's login session to logind.
struct OwnSession {
    QString session_id;           // XDG_SESSION_ID, when the session manager set it
    quint32 pid = 0;              // this process
    std::optional<quint32> uid;   // its user, where the system has one
};

OwnSession own_session();

} // namespace korvane
