/*
 * Keeps one yes-or-no answer about the tray host and reports it when it changes. Owner changes of
 * the watcher service and its two host signals lead to ask(), which reads the property without
 * blocking, or straight to take(false) when the service has gone. Every answer ends in take(),
 * which drops repeats. The callback is called without a check, so it must be set.
 */
#include "desktop/tray_host_watch.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>

namespace korvane {

namespace {

const QString watcher_interface = QStringLiteral("org.kde.StatusNotifierWatcher");
constexpr int answer_timeout_ms = 5000;

} // namespace

TrayHostWatch::TrayHostWatch(QDBusConnection bus, std::function<void(bool)> changed, QObject* parent)
    : QObject(parent), bus_(std::move(bus)), changed_(std::move(changed))
{
    service_watcher_ = new QDBusServiceWatcher(watcher_service, bus_, QDBusServiceWatcher::WatchForOwnerChange, this);
    // An empty new owner means that the service left the bus, so there is nobody to ask.
    connect(service_watcher_, &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString&, const QString&, const QString& new_owner) {
                if (new_owner.isEmpty())
                    take(false);
                else
                    ask();
            });
    // Signals carry no arguments; the slots ask again rather than trust them.
    bus_.connect(watcher_service, watcher_path, watcher_interface, QStringLiteral("StatusNotifierHostRegistered"), this,
                 SLOT(on_host_registered()));
    bus_.connect(watcher_service, watcher_path, watcher_interface,
                 QStringLiteral("StatusNotifierHostUnregistered"), this, SLOT(on_host_unregistered()));
    // Asked after subscribing, so that a host arriving in between is still noticed.
    ask();
}

void TrayHostWatch::on_host_registered()
{
    ask();
}

void TrayHostWatch::on_host_unregistered()
{
    ask();
}

void TrayHostWatch::ask()
{
    // Without a session bus no call ever answers: no host, as an answer of
    // its own, after the caller has returned.
    if (!bus_.isConnected()) {
        QMetaObject::invokeMethod(this, [this] { take(false); }, Qt::QueuedConnection);
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(watcher_service, watcher_path,
                                                       QStringLiteral("org.freedesktop.DBus.Properties"),
                                                       QStringLiteral("Get"));
    call << watcher_interface << QStringLiteral("IsStatusNotifierHostRegistered");
    // Numbers the question. If two signals come quickly, questions 1 and 2 are both open and
    // asked_ is 2, so the reply to 1 is dropped whichever arrives first.
    const quint64 question = ++asked_;
    auto* pending = new QDBusPendingCallWatcher(bus_.asyncCall(call, answer_timeout_ms), this);
    connect(pending, &QDBusPendingCallWatcher::finished, this, [this, pending, question] {
        pending->deleteLater();
        if (question != asked_)
            return;
        const QDBusMessage reply = pending->reply();
        // Whatever answers under the name: only a boolean in a variant counts.
        bool host = false;
        // An error or a timeout is not a reply message and counts as no host. The signature check
        // also guarantees the one argument that constFirst() needs.
        if (reply.type() == QDBusMessage::ReplyMessage && reply.signature() == QLatin1String("v")) {
            const QVariant value = reply.arguments().constFirst().value<QDBusVariant>().variant();
            host = value.metaType() == QMetaType::fromType<bool>() && value.toBool();
        }
        take(host);
    });
}

void TrayHostWatch::take(bool host)
{
    // An unset host_ equals neither true nor false, so the first answer is reported even when it
    // is false.
    if (host_ == host)
        return;
    // Stored before the call, so a callback that reads host() sees the new value.
    host_ = host;
    changed_(host);
}

} // namespace korvane
