#include "desktop/single_instance.h"

#include "core/log.h"
#include "desktop/show_request_channel.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QThread>

namespace korvane {

namespace {

constexpr int hand_over_ms = 2000;

} // namespace

SingleInstance::SingleInstance(QString directory)
    : directory_(std::move(directory)),
      lock_path_(QDir(directory_).filePath(QStringLiteral("korvane.lock"))),
      lock_(lock_path_)
{
    // A lock left by a copy that crashed is taken over at once.
    lock_.setStaleLockTime(0);
}

bool SingleInstance::claim(ShowCallback on_show)
{
    QDir().mkpath(directory_);
    remove_abandoned_lock();
    if (!lock_.tryLock(0)) {
        ask_running_copy_to_show();
        return false;
    }

    // Holding the lock, any socket left here belongs to a copy that is gone.
    const QString name = QDir(directory_).filePath(QStringLiteral("korvane.socket"));
    QString error;
    // The listener is a child of this object and ends with it.
    if (!listen_for_show_requests(name, std::move(on_show), this, error)) {
        // Still the only copy; it just cannot be reached by later ones.
        log_line(QStringLiteral("[Core] Nie można nasłuchiwać na kolejne uruchomienia: %1").arg(error));
    }
    return true;
}

bool SingleInstance::ask_running_copy_to_show()
{
    // The first copy may still be starting: keep trying for a moment.
    const QString name = QDir(directory_).filePath(QStringLiteral("korvane.socket"));
    // The launcher's token lets the first copy's window take the focus on
    // Wayland; this copy ends without using it.
    const QByteArray token = qgetenv("XDG_ACTIVATION_TOKEN");
    QDeadlineTimer deadline(hand_over_ms);
    while (!deadline.hasExpired()) {
        if (send_show_request(name, static_cast<int>(deadline.remainingTime()), token))
            return true;
        QThread::msleep(50);
    }
    log_line(QStringLiteral("[Core] Korvane już działa, ale nie odpowiada."));
    return false;
}

} // namespace korvane
