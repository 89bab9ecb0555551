/*
 * Asks the desktops' screensavers over the session bus to lock, and whether they are active. A
 * Screensaver describes where one is found, and ScreensaverPeer turns its service name into the
 * bus name of the process that owns it. ScreensaverLock and ScreensaverActive share a peer: a lock
 * looks the owner up afresh and replaces the remembered one, while a query uses what is
 * remembered. The state is thus read from the process that was asked to lock, not from another
 * that took the name later.
 */
#include "lock/screensaver_lock.h"

#include "lock/dbus_reply.h"

#include <QDBusError>
#include <QPointer>

namespace korvane {

namespace {

// Limits the question to the bus itself; the call to the screensaver that follows has its own
// limit.
constexpr int owner_timeout_ms = 1500;
constexpr int lock_timeout_ms = 5000;

// `owner` is the unique bus name from the peer, not the service name. Auto-start is off so that
// the call does not launch a screensaver that is not running.
QDBusMessage screensaver_call(const QString& owner, const Screensaver& screensaver, const QString& method)
{
    QDBusMessage message = QDBusMessage::createMethodCall(owner, screensaver.path, screensaver.interface, method);
    message.setAutoStartService(false);
    return message;
}

} // namespace

Screensaver Screensaver::gnome()
{
    return {QStringLiteral("org.gnome.ScreenSaver"), QStringLiteral("/org/gnome/ScreenSaver"),
            QStringLiteral("org.gnome.ScreenSaver"), Evidence::follows_authority};
}

Screensaver Screensaver::gnome_shell()
{
    // Shares the path and interface of gnome(); only the service name differs, so the two can have
    // different owners.
    return {QStringLiteral("org.gnome.Shell.ScreenShield"), QStringLiteral("/org/gnome/ScreenSaver"),
            QStringLiteral("org.gnome.ScreenSaver"), Evidence::follows_authority};
}

Screensaver Screensaver::freedesktop()
{
    return {QStringLiteral("org.freedesktop.ScreenSaver"), QStringLiteral("/ScreenSaver"),
            QStringLiteral("org.freedesktop.ScreenSaver"), Evidence::follows_authority};
}

Screensaver Screensaver::mate()
{
    return {QStringLiteral("org.mate.ScreenSaver"), QStringLiteral("/org/mate/ScreenSaver"),
            QStringLiteral("org.mate.ScreenSaver"), Evidence::own_word};
}

Screensaver Screensaver::cinnamon()
{
    return {QStringLiteral("org.cinnamon.ScreenSaver"), QStringLiteral("/org/cinnamon/ScreenSaver"),
            QStringLiteral("org.cinnamon.ScreenSaver"), Evidence::own_word};
}

Screensaver Screensaver::xfce()
{
    return {QStringLiteral("org.xfce.ScreenSaver"), QStringLiteral("/org/xfce/ScreenSaver"),
            QStringLiteral("org.xfce.ScreenSaver"), Evidence::own_word};
}

ScreensaverPeer::ScreensaverPeer(QDBusConnection session_bus, Screensaver screensaver)
    : bus_(std::move(session_bus)), screensaver_(std::move(screensaver))
{
}

// An empty owner is remembered too, so a screensaver known to be missing costs no further question
// until a lock looks again.
void ScreensaverPeer::owner(QObject* context, Found found)
{
    if (owner_) {
        QMetaObject::invokeMethod(
            context, [owner = *owner_, found = std::move(found)] { found(owner); }, Qt::QueuedConnection);
        return;
    }
    look_up(context, false, std::move(found));
}

void ScreensaverPeer::take_current_owner(QObject* context, Found found)
{
    look_up(context, true, std::move(found));
}

// Tells `found` one of three things: a unique name such as ":1.42", an empty text when nobody owns
// the service, or nothing when the bus gave no usable answer.
void ScreensaverPeer::look_up(QObject* context, bool replace, Found found)
{
    QDBusMessage message = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetNameOwner"));
    message.setArguments({screensaver_.service});
    // The answer is handled on `calls_`, so that it is kept even when the
    // asker has gone; `context` only decides whether it is told.
    QPointer<QObject> asker(context);
    call_async(bus_, message, owner_timeout_ms, &calls_, [this, replace, asker, found = std::move(found)](const QDBusMessage& reply) {
        // Stays unset after a timeout or any other error, so the failure is not remembered and the
        // next owner() asks again.
        std::optional<QString> owner;
        if (const auto name = reply_string(reply))
            owner = *name;
        else if (reply.type() == QDBusMessage::ErrorMessage &&
                 (reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner") ||
                  QDBusError(reply).type() == QDBusError::Disconnected))
            owner = QString(); // nobody holds the name, or there is no session bus at all
        // A query's look-up does not overwrite an owner stored while it was under way. If a lock
        // has stored ":1.7" and the query's reply then says ":1.9", ":1.7" stays; a lock's own
        // reply would replace it.
        if (owner && (replace || !owner_))
            owner_ = owner;
        // After a usable reply the asker hears the remembered owner, which may differ from this
        // reply. After a failed one it hears nothing, even if an older owner is still remembered.
        if (asker)
            found(owner_ && owner ? owner_ : owner);
    });
}

ScreensaverActive::ScreensaverActive(std::shared_ptr<ScreensaverPeer> peer) : peer_(std::move(peer)) {}

// `timeout_ms` covers GetActive alone, so a first query can take up to 1500 ms longer for the
// look-up.
void ScreensaverActive::query(int timeout_ms, std::function<void(LockState state)> answer)
{
    peer_->owner(&owner_, [this, timeout_ms, answer = std::move(answer)](const std::optional<QString>& owner) {
        if (!owner) {
            answer(LockState::cannot_tell);
            return;
        }
        if (owner->isEmpty()) {
            answer(LockState::absent);
            return;
        }
        const QDBusMessage message = screensaver_call(*owner, peer_->screensaver(), QStringLiteral("GetActive"));
        call_async(peer_->bus(), message, timeout_ms, &owner_, [answer](const QDBusMessage& reply) {
            // An error from a screensaver that is there says nothing either way.
            if (const auto active = reply_bool(reply))
                answer(*active ? LockState::locked : LockState::unlocked);
            else
                answer(LockState::cannot_tell);
        });
    });
}

ScreensaverLock::ScreensaverLock(std::shared_ptr<ScreensaverPeer> peer) : peer_(std::move(peer)) {}

// Looks the owner up each time, because the screensaver may have started, stopped or restarted
// since the last look. A bus that did not answer and a service that is not running give different
// failure texts.
void ScreensaverLock::lock(MechanismDone done)
{
    peer_->take_current_owner(&owner_, [this, done = std::move(done)](const std::optional<QString>& owner) {
        if (!owner) {
            done(QStringLiteral("nie udało się zapytać magistrali o %1").arg(peer_->screensaver().service));
            return;
        }
        if (owner->isEmpty()) {
            done(QStringLiteral("usługa %1 nie działa").arg(peer_->screensaver().service));
            return;
        }
        const QDBusMessage message = screensaver_call(*owner, peer_->screensaver(), QStringLiteral("Lock"));
        call_async(peer_->bus(), message, lock_timeout_ms, &owner_, [done](const QDBusMessage& reply) {
            if (reply.type() == QDBusMessage::ReplyMessage)
                done(std::nullopt);
            else
                done(error_text(reply));
        });
    });
}

} // namespace korvane
