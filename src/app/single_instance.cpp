#include "app/single_instance.h"

#include "core/log.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QLocalSocket>
#include <QThread>
#include <QTimer>

#include <algorithm>

namespace korvane {

namespace {

const QByteArray show_request = "deiconify\n";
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

bool SingleInstance::claim(std::function<void()> on_show)
{
    QDir().mkpath(directory_);
    remove_abandoned_lock();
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
    on_show_ = std::move(on_show);
    connect(&server_, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* peer = server_.nextPendingConnection())
            serve(peer);
    });
    return true;
}

void SingleInstance::serve(QLocalSocket* peer)
{
    connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
    const auto drop = [peer] {
        peer->abort();
        peer->deleteLater();
    };

    // Over the cap (this peer counted), a peer is closed at once.
    const QList<QLocalSocket*> peers = server_.findChildren<QLocalSocket*>(Qt::FindDirectChildrenOnly);
    const auto connected = std::count_if(peers.begin(), peers.end(), [](const QLocalSocket* other) {
        return other->state() != QLocalSocket::UnconnectedState;
    });
    if (connected > max_peers) {
        drop();
        return;
    }

    // Qt stops reading once the buffer is full: a peer that sends more
    // without a newline gets no further.
    peer->setReadBufferSize(max_request_bytes);
    QTimer::singleShot(peer_timeout_ms, peer, drop);
    connect(peer, &QLocalSocket::readyRead, peer, [this, peer, drop] {
        if (peer->canReadLine()) {
            if (peer->readLine(max_request_bytes) == show_request)
                on_show_();
            peer->disconnectFromServer();
        } else if (peer->bytesAvailable() >= max_request_bytes) {
            drop();
        }
    });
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
