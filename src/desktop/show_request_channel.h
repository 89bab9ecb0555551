#pragma once

#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>

class QObject;

namespace korvane {

// The local socket on which the first copy of the program hears later
// copies. A later copy sends one line, "deiconify", and the first one
// shows its window. On Wayland only a window that shows a token from the
// launcher may take the focus: the later copy passes its own on, as
// "deiconify <token>". Each OS has its own file.

using ShowCallback = std::function<void(const QByteArray& activation_token)>;

// The longest token taken; the compositors' are far shorter.
inline constexpr qsizetype max_activation_token_bytes = 200;

// Whether `token` can travel in a request: 1 to max_activation_token_bytes
// visible ASCII characters, nothing else.
bool is_activation_token(const QByteArray& token);
// The request line, end included; a token that could not travel is left out.
QByteArray show_request_line(const QByteArray& activation_token);
// The token of one received line, end included ("deiconify\n" gives an empty
// one); nothing when the line is not a request.
std::optional<QByteArray> parse_show_request(const QByteArray& line);

// Listens on `path`, replacing whatever stands there, reachable by this user
// alone. `on_show` is called for each peer that sends the request; a peer
// is held at most SingleInstance::peer_timeout_ms, read to at most
// SingleInstance::max_request_bytes, and at most SingleInstance::max_peers
// are served at a time. The listener is a child of `parent`; nullptr and
// `error` set when it cannot listen.
QObject* listen_for_show_requests(const QString& path, ShowCallback on_show, QObject* parent, QString& error);

// Sends the request with `activation_token` to the copy listening on
// `path`, waiting at most `timeout_ms`; whether all of it was taken.
bool send_show_request(const QString& path, int timeout_ms, const QByteArray& activation_token = {});

} // namespace korvane
