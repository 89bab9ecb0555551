/*
 * Sends one Notify call to the desktop's notification service with a fixed text and returns at
 * once. The reply goes to a callback that looks only for failure.
 */
#include "system/lock_failure_notice.h"

#include "core/log.h"
#include "system/dbus_reply.h"

#include <QVariantMap>

namespace korvane {

namespace {

constexpr int notify_timeout_ms = 5000;
// The type matters as much as the value: the urgency hint has to travel as a D-Bus byte, which is
// how Qt marshals uchar.
constexpr uchar urgency_critical = 2;

} // namespace

void notify_lock_failed(const QDBusConnection& session_bus, QObject* owner)
{
    // Notify fixes the order and types of its arguments: 0U replaces no earlier notification, and
    // the last 0 means it never expires.
    QDBusMessage message = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
    // A critical notification stays until the user closes it.
    message.setArguments({QStringLiteral("Korvane"), 0U, QStringLiteral("korvane"),
                          QStringLiteral("Ekran NIE został zablokowany"),
                          QStringLiteral("Korvane próbował zablokować ekran, ale blokada nie zadziałała. "
                                         "Zablokuj komputer ręcznie."),
                          QStringList{}, QVariantMap{{QStringLiteral("urgency"), QVariant::fromValue(urgency_critical)}},
                          0});
    call_async(session_bus, message, notify_timeout_ms, owner, [](const QDBusMessage& reply) {
        // Success stays silent, and the id in the reply is not kept.
        if (reply.type() != QDBusMessage::ReplyMessage)
            log_line(QStringLiteral("[System] Powiadomienie o nieudanej blokadzie nie dotarło: %1").arg(error_text(reply)));
    });
}

} // namespace korvane
