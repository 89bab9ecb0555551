#include "app/single_instance.h"

#include "core/log.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>

namespace korvane {

namespace {

const QByteArray show_request = "deiconify\n";
constexpr int hand_over_ms = 2000;

} // namespace

SingleInstance::SingleInstance(QString directory)
    : directory_(std::move(directory)), lock_(QDir(directory_).filePath(QStringLiteral("korvane.lock")))
{
    // A lock left by a copy that crashed is taken over at once.
    lock_.setStaleLockTime(0);
}

QString SingleInstance::default_directory()
{
    return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
}

bool SingleInstance::claim(std::function<void()> on_show)
{
    QDir().mkpath(directory_);
    if (!lock_.tryLock(0)) {
        ask_running_copy_to_show();
        return false;
    }

    // Holding the lock, any socket left here belongs to a copy that is gone.
    const QString name = QDir(directory_).filePath(QStringLiteral("korvane.socket"));
    QLocalServer::removeServer(name);
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_.listen(name)) {
        // Still the only copy; it just cannot be reached by later ones.
        log_line(QStringLiteral("[Core] Nie można nasłuchiwać na kolejne uruchomienia: %1").arg(server_.errorString()));
        return true;
    }
    connect(&server_, &QLocalServer::newConnection, this, [this, on_show = std::move(on_show)] {
        while (QLocalSocket* peer = server_.nextPendingConnection()) {
            connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
            connect(peer, &QLocalSocket::readyRead, peer, [peer, on_show] {
                if (!peer->canReadLine())
                    return;
                if (peer->readLine() == show_request)
                    on_show();
                peer->disconnectFromServer();
            });
        }
    });
    return true;
}

bool SingleInstance::ask_running_copy_to_show()
{
    // The first copy may still be starting: keep trying for a moment.
    const QString name = QDir(directory_).filePath(QStringLiteral("korvane.socket"));
    QDeadlineTimer deadline(hand_over_ms);
    while (!deadline.hasExpired()) {
        QLocalSocket socket;
        socket.connectToServer(name);
        if (socket.waitForConnected(static_cast<int>(deadline.remainingTime()))) {
            socket.write(show_request);
            const bool sent = socket.waitForBytesWritten(static_cast<int>(deadline.remainingTime()));
            socket.disconnectFromServer();
            if (sent)
                return true;
        }
        QThread::msleep(50);
    }
    log_line(QStringLiteral("[Core] Korvane już działa, ale nie odpowiada."));
    return false;
}

} // namespace korvane
