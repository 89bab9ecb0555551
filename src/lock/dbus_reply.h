#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QString>

#include <functional>
#include <optional>

class QObject;

namespace korvane {

// Sends `message` without waiting. `reply` receives the answer, or an error
// message when the call failed or timed out, on a later turn of this
// thread's loop, unless `owner` is destroyed first.
void call_async(const QDBusConnection& bus, const QDBusMessage& message, int timeout_ms, QObject* owner,
                std::function<void(const QDBusMessage& reply)> reply);

// The values of replies, read only when the reply has exactly the expected
// signature; anything else gives nothing.
std::optional<bool> reply_bool(const QDBusMessage& reply);           // "b"
std::optional<QString> reply_string(const QDBusMessage& reply);      // "s"
std::optional<QString> reply_object_path(const QDBusMessage& reply); // "o"
std::optional<bool> reply_variant_bool(const QDBusMessage& reply);   // "v" holding "b"
// "v" holding "(so)", as logind's User.Display: the object path.
std::optional<QString> reply_variant_id_and_path(const QDBusMessage& reply);
// "v" holding "(uo)", as logind's Session.User: the user id.
std::optional<quint32> reply_variant_uid_and_path(const QDBusMessage& reply);

// Whether the call went unanswered in time, as opposed to being refused.
bool went_unanswered(const QDBusMessage& reply);

// How a failed call ended, for the log: the error's name, which the bus has
// checked to be a plain dotted name.
QString error_text(const QDBusMessage& reply);

} // namespace korvane
