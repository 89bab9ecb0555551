/*
 * Keeps a desktop notification in step with the outcome of screen locking. A failed or unconfirmed
 * lock shows one, a repeat of the same outcome is ignored, and a verified lock takes it down. The
 * server assigns the id asynchronously, so a withdrawal that comes before the answer is remembered
 * and carried out when the id arrives.
 */
#include "lock/lock_failure_notice.h"

#include "core/log.h"
#include "lock/dbus_reply.h"

#include <QVariantMap>

namespace korvane {

namespace {

const QString service = QStringLiteral("org.freedesktop.Notifications");
const QString path = QStringLiteral("/org/freedesktop/Notifications");
constexpr int notify_timeout_ms = 5000;
// Typed uchar because the urgency hint has to travel as a D-Bus byte; a plain int would be sent as
// a different type.
constexpr uchar urgency_critical = 2;

QDBusMessage notifications_call(const QString& method, const QVariantList& arguments)
{
    // The interface has the same name as the service, hence the repeated argument.
    QDBusMessage message = QDBusMessage::createMethodCall(service, path, service, method);
    message.setArguments(arguments);
    return message;
}

} // namespace

// Takes a function instead of a connection, so the bus is looked up anew for each call sent.
LockFailureNotice::LockFailureNotice(std::function<QDBusConnection()> session_bus)
    : session_bus_(std::move(session_bus))
{
}

void LockFailureNotice::on_outcome(LockOutcome outcome)
{
    if (outcome == LockOutcome::verified) {
        if (!shown_)
            return;
        // Forgetting the outcome lets the same failure be announced again after a successful lock.
        shown_.reset();
        // While Notify is unanswered the new id is unknown, so closing has to wait for the reply.
        // Otherwise id_ is zeroed as it is handed over, and a later failure opens a new
        // notification instead of naming a closed one.
        if (sending_)
            withdraw_when_known_ = true;
        else
            withdraw(std::exchange(id_, 0));
        return;
    }
    // The same news again in the same run: the notification already says it.
    if (shown_ == outcome)
        return;
    show(outcome);
}

void LockFailureNotice::show(LockOutcome outcome)
{
    shown_ = outcome;
    // A new failure cancels a withdrawal still waiting for its id, or the next answer would close
    // a notification that is wanted again.
    withdraw_when_known_ = false;
    const bool failed = outcome == LockOutcome::failed;
    const QString summary = failed ? QStringLiteral("Ekran NIE został zablokowany")
                                   : QStringLiteral("Blokada ekranu niepotwierdzona");
    const QString body = failed ? QStringLiteral("Korvane próbował zablokować ekran, ale blokada nie zadziałała. "
                                                 "Zablokuj komputer ręcznie.")
                                : QStringLiteral("Korvane poprosił o blokadę ekranu, ale nic nie potwierdziło, że "
                                                 "ekran jest zablokowany. Sprawdź komputer.");
    // A critical notification stays until the user closes it; replacing it
    // keeps one on the screen however many attempts fail.
    const QDBusMessage message = notifications_call(
        QStringLiteral("Notify"),
        {QStringLiteral("Korvane"), id_, QStringLiteral("korvane"), summary, body, QStringList{},
         QVariantMap{{QStringLiteral("urgency"), QVariant::fromValue(urgency_critical)}}, 0});
    sending_ = true;
    call_async(session_bus_(), message, notify_timeout_ms, &calls_, [this](const QDBusMessage& reply) {
        sending_ = false;
        if (reply.type() != QDBusMessage::ReplyMessage) {
            log_line(QStringLiteral("[System] Powiadomienie o nieudanej blokadzie nie dotarło: %1").arg(error_text(reply)));
            return;
        }
        // A reply of another shape leaves the previous id in place.
        if (reply.signature() == QLatin1String("u") && reply.arguments().size() == 1)
            id_ = reply.arguments().first().toUInt();
        // If the lock is verified before the server answers 42, id_ becomes 42 here, is closed at
        // once and returns to 0.
        if (std::exchange(withdraw_when_known_, false))
            withdraw(std::exchange(id_, 0));
    });
}

void LockFailureNotice::withdraw(quint32 id)
{
    // Zero means no notification is known, as when Notify never returned an id.
    if (id == 0)
        return;
    call_async(session_bus_(), notifications_call(QStringLiteral("CloseNotification"), {id}), notify_timeout_ms,
               &calls_, [](const QDBusMessage&) {
                   // Already closed by the user, or the server went: nothing to withdraw.
               });
}

} // namespace korvane
