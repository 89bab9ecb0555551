#pragma once

#include <QByteArray>
#include <QString>

#include <functional>

class QObject;

namespace korvane {

// The local socket on which the first copy of the program hears later
// copies. A later copy sends one line, "deiconify", and the first one
// shows its window. Each OS has its own file.

inline const QByteArray show_request = QByteArrayLiteral("deiconify\n");

// Listens on `path`, replacing whatever stands there, reachable by this user
// alone. `on_show` is called for each peer that sends the request; a peer
// is held at most SingleInstance::peer_timeout_ms, read to at most
// SingleInstance::max_request_bytes, and at most SingleInstance::max_peers
// are served at a time. The listener is a child of `parent`; nullptr and
// `error` set when it cannot listen.
QObject* listen_for_show_requests(const QString& path, std::function<void()> on_show, QObject* parent,
                                  QString& error);

// Sends the request to the copy listening on `path`, waiting at most
// `timeout_ms`; whether all of it was taken.
bool send_show_request(const QString& path, int timeout_ms);

} // namespace korvane
