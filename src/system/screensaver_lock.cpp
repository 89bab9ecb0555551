/*
 * Talks to a screensaver on the session bus: GetActive asks for its state and Lock changes it.
 * Both classes take the bus names from a Screensaver value, send through call_async and translate
 * the reply for the caller's callback, without waiting for it.
 */
#include "system/screensaver_lock.h"

#include "system/dbus_reply.h"

namespace korvane {

namespace {

constexpr int question_timeout_ms = 1500;
// Longer than for a question, since GNOME answers Lock only once its shield is up.
constexpr int lock_timeout_ms = 5000;

} // namespace

Screensaver Screensaver::gnome()
{
    return {QStringLiteral("org.gnome.ScreenSaver"), QStringLiteral("/org/gnome/ScreenSaver"),
            QStringLiteral("org.gnome.ScreenSaver")};
}

Screensaver Screensaver::freedesktop()
{
    // Unlike GNOME's, this object path is not the service name written with slashes.
    return {QStringLiteral("org.freedesktop.ScreenSaver"), QStringLiteral("/ScreenSaver"),
            QStringLiteral("org.freedesktop.ScreenSaver")};
}

ScreensaverActive::ScreensaverActive(QDBusConnection session_bus, Screensaver screensaver)
    : bus_(std::move(session_bus)), screensaver_(std::move(screensaver))
{
}

void ScreensaverActive::query(std::function<void(LockState state)> answer)
{
    const QDBusMessage message = QDBusMessage::createMethodCall(screensaver_.service, screensaver_.path,
                                                                screensaver_.interface, QStringLiteral("GetActive"));
    call_async(bus_, message, question_timeout_ms, &owner_, [answer = std::move(answer)](const QDBusMessage& reply) {
        // Tests whether there is a boolean at all, not its value: a reply of false is still an
        // answer and means unlocked. Without a boolean, went_unanswered() separates a silent
        // service from an absent one.
        if (const auto active = reply_bool(reply))
            answer(*active ? LockState::locked : LockState::unlocked);
        else
            answer(went_unanswered(reply) ? LockState::silent : LockState::absent);
    });
}

ScreensaverLock::ScreensaverLock(QDBusConnection session_bus, Screensaver screensaver)
    : bus_(std::move(session_bus)), screensaver_(std::move(screensaver))
{
}

void ScreensaverLock::lock(MechanismDone done)
{
    const QDBusMessage message = QDBusMessage::createMethodCall(screensaver_.service, screensaver_.path,
                                                                screensaver_.interface, QStringLiteral("Lock"));
    call_async(bus_, message, lock_timeout_ms, &owner_, [done = std::move(done)](const QDBusMessage& reply) {
        // The reply's content is not read: nullopt says only that the call was answered without an
        // error.
        if (reply.type() == QDBusMessage::ReplyMessage)
            done(std::nullopt);
        else
            done(error_text(reply));
    });
}

} // namespace korvane
