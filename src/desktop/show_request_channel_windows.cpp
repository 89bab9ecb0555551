/*
 * Carries show requests over Qt's local sockets, with the listening side driven by the event loop
 * and the sending side blocking. Each new connection goes to serve(), which ties the peer's time
 * limit and reader to the socket itself, so that both end when it is deleted. A peer leaves by a
 * normal disconnect after a full line, or by being dropped.
 */
#include "desktop/show_request_channel.h"

#include "desktop/single_instance.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>

#include <algorithm>

namespace korvane {

namespace {

void serve(QLocalServer& server, QLocalSocket* peer, const ShowCallback& on_show)
{
    QObject::connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
    const auto drop = [peer] {
        peer->abort();
        peer->deleteLater();
    };

    // Over the cap (this peer counted), a peer is closed at once.
    const QList<QLocalSocket*> peers = server.findChildren<QLocalSocket*>(Qt::FindDirectChildrenOnly);
    // A closed peer stays a child of the server until the event loop deletes it, so only those not
    // yet unconnected count. With a cap of 8, the ninth is dropped.
    const auto connected = std::count_if(peers.begin(), peers.end(), [](const QLocalSocket* other) {
        return other->state() != QLocalSocket::UnconnectedState;
    });
    if (connected > SingleInstance::max_peers) {
        drop();
        return;
    }

    // Qt stops reading once the buffer is full: a peer that sends more
    // without a newline gets no further.
    peer->setReadBufferSize(SingleInstance::max_request_bytes);
    QTimer::singleShot(SingleInstance::peer_timeout_ms, peer, drop);
    QObject::connect(peer, &QLocalSocket::readyRead, peer, [peer, drop, on_show] {
        // A line may come in pieces: with neither a newline nor a full buffer, nothing happens
        // until more arrives or the timer fires. The longest valid line, 9 + 1 + 200 + 1 = 211
        // bytes, fits the 256 read here.
        if (peer->canReadLine()) {
            if (const auto token = parse_show_request(peer->readLine(SingleInstance::max_request_bytes)))
                on_show(*token);
            peer->disconnectFromServer();
        } else if (peer->bytesAvailable() >= SingleInstance::max_request_bytes) {
            drop();
        }
    });
}

} // namespace

QObject* listen_for_show_requests(const QString& path, ShowCallback on_show, QObject* parent, QString& error)
{
    QLocalServer::removeServer(path);
    auto* server = new QLocalServer(parent);
    // Takes effect only when set before listen().
    server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server->listen(path)) {
        error = server->errorString();
        delete server;
        return nullptr;
    }
    QObject::connect(server, &QLocalServer::newConnection, server, [server, on_show = std::move(on_show)] {
        // One signal may stand for several waiting connections, so the queue is emptied each time.
        while (QLocalSocket* peer = server->nextPendingConnection())
            serve(*server, peer, on_show);
    });
    return server;
}

bool send_show_request(const QString& path, int timeout_ms, const QByteArray& activation_token)
{
    QLocalSocket socket;
    socket.connectToServer(path);
    if (!socket.waitForConnected(timeout_ms))
        return false;
    socket.write(show_request_line(activation_token));
    const bool sent = socket.waitForBytesWritten(timeout_ms);
    socket.disconnectFromServer();
    return sent;
}

} // namespace korvane
