/*
 * Talks to a Unix socket through non-blocking system calls, so no method here waits for the
 * server.
 */
#include "support/raw_local_peer.h"

#include <QFile>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace korvane::test {

RawLocalPeer::RawLocalPeer(const QString& path)
{
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray name = QFile::encodeName(path);
    // A name that fills sun_path is refused too, which leaves room for the terminating zero.
    if (fd_ < 0 || static_cast<size_t>(name.size()) >= sizeof address.sun_path)
        return;
    std::memcpy(address.sun_path, name.constData(), static_cast<size_t>(name.size()));
    // A local connect completes at once, or fails; it never stays pending.
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

RawLocalPeer::~RawLocalPeer()
{
    if (fd_ >= 0)
        ::close(fd_);
}

qint64 RawLocalPeer::offer(const QByteArray& bytes)
{
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a fatal SIGPIPE.
    const ssize_t sent = ::send(fd_, bytes.constData(), static_cast<size_t>(bytes.size()), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent >= 0)
        return sent;
    return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
}

bool RawLocalPeer::closed_by_server() const
{
    char byte = 0;
    // Peeking leaves the byte in the socket. A result of 0 means end of stream, while EAGAIN means
    // open but quiet.
    const ssize_t got = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

} // namespace korvane::test
