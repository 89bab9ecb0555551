/*
 * Sends D-Bus calls without blocking and turns their replies into plain values or log text.
 * call_async gives every outcome, including a missing bus, to one callback as a message. The
 * readers then check message type and signature before the stored type, so a malformed answer
 * becomes nullopt and is never converted to a default such as false or 0. Callers that get nothing
 * can use went_unanswered and error_text to tell why.
 */
#include "lock/dbus_reply.h"

#include <QDBusArgument>
#include <QDBusError>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>

namespace korvane {

void call_async(const QDBusConnection& bus, const QDBusMessage& message, int timeout_ms, QObject* owner,
                std::function<void(const QDBusMessage& reply)> reply)
{
    // Without a bus, Qt hands out a call that never reports: answer for it.
    if (!bus.isConnected()) {
        // Queued rather than called directly, so the caller never sees its callback run before
        // call_async returns; with owner as context, the call is dropped if owner is destroyed
        // first.
        QMetaObject::invokeMethod(
            owner,
            [reply = std::move(reply)] {
                reply(QDBusMessage::createError(QDBusError::Disconnected, QStringLiteral("no bus")));
            },
            Qt::QueuedConnection);
        return;
    }
    // The watcher is a child of owner and dies with it, which also ends the wait for the reply.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(message, timeout_ms), owner);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, owner, [watcher, reply = std::move(reply)] {
        // Deletion has to be deferred because the watcher is still emitting this signal, and the
        // next line still reads from it.
        watcher->deleteLater();
        reply(watcher->reply());
    });
}

namespace {

bool is_reply(const QDBusMessage& reply, const char* signature)
{
    // The type test matters for "s" above all: an error message usually carries its text as one
    // string and would otherwise pass as a value.
    return reply.type() == QDBusMessage::ReplyMessage && reply.signature() == QLatin1String(signature) &&
           reply.arguments().size() == 1;
}

QVariant variant_content(const QDBusMessage& reply)
{
    // On a mismatch the result is an invalid QVariant, whose type equals none that the callers
    // compare with, so they need no check of their own.
    if (!is_reply(reply, "v"))
        return {};
    const QVariant argument = reply.arguments().first();
    if (argument.metaType() != QMetaType::fromType<QDBusVariant>())
        return {};
    return argument.value<QDBusVariant>().variant();
}

} // namespace

std::optional<bool> reply_bool(const QDBusMessage& reply)
{
    if (!is_reply(reply, "b"))
        return std::nullopt;
    const QVariant value = reply.arguments().first();
    if (value.metaType() != QMetaType::fromType<bool>())
        return std::nullopt;
    return value.toBool();
}

std::optional<QString> reply_string(const QDBusMessage& reply)
{
    if (!is_reply(reply, "s"))
        return std::nullopt;
    const QVariant value = reply.arguments().first();
    if (value.metaType() != QMetaType::fromType<QString>())
        return std::nullopt;
    return value.toString();
}

std::optional<QString> reply_object_path(const QDBusMessage& reply)
{
    if (!is_reply(reply, "o"))
        return std::nullopt;
    const QVariant value = reply.arguments().first();
    if (value.metaType() != QMetaType::fromType<QDBusObjectPath>())
        return std::nullopt;
    return value.value<QDBusObjectPath>().path();
}

std::optional<bool> reply_variant_bool(const QDBusMessage& reply)
{
    const QVariant value = variant_content(reply);
    if (value.metaType() != QMetaType::fromType<bool>())
        return std::nullopt;
    return value.toBool();
}

std::optional<QString> reply_variant_id_and_path(const QDBusMessage& reply)
{
    const QVariant value = variant_content(reply);
    if (value.metaType() != QMetaType::fromType<QDBusArgument>())
        return std::nullopt;
    // Qt leaves a structure inside a variant undecoded, as a QDBusArgument. It must be const here:
    // the non-const beginStructure() starts writing instead of reading.
    const QDBusArgument argument = value.value<QDBusArgument>();
    if (argument.currentSignature() != QLatin1String("(so)"))
        return std::nullopt;
    // Fields come out in wire order, so the id is read only to reach the path behind it.
    QString id;
    QDBusObjectPath path;
    argument.beginStructure();
    argument >> id >> path;
    argument.endStructure();
    return path.path();
}

std::optional<quint32> reply_variant_uid_and_path(const QDBusMessage& reply)
{
    const QVariant value = variant_content(reply);
    if (value.metaType() != QMetaType::fromType<QDBusArgument>())
        return std::nullopt;
    const QDBusArgument argument = value.value<QDBusArgument>();
    if (argument.currentSignature() != QLatin1String("(uo)"))
        return std::nullopt;
    // For a structure holding 1000 and a path, this returns 1000; the path is read to complete the
    // structure and then dropped.
    quint32 uid = 0;
    QDBusObjectPath path;
    argument.beginStructure();
    argument >> uid >> path;
    argument.endStructure();
    return uid;
}

bool went_unanswered(const QDBusMessage& reply)
{
    if (reply.type() != QDBusMessage::ErrorMessage)
        return false;
    // Other errors, such as an unknown service or the Disconnected error made by call_async, count
    // as answered.
    const QDBusError::ErrorType type = QDBusError(reply).type();
    return type == QDBusError::NoReply || type == QDBusError::Timeout || type == QDBusError::TimedOut;
}

QString error_text(const QDBusMessage& reply)
{
    if (reply.type() == QDBusMessage::ErrorMessage)
        return QStringLiteral("D-Bus odpowiedział błędem %1").arg(reply.errorName());
    // Reached when a reply arrived but had the wrong shape: "s" where "b" was expected is logged
    // with (s).
    return QStringLiteral("nieoczekiwana odpowiedź D-Bus (%1)").arg(reply.signature());
}

} // namespace korvane
