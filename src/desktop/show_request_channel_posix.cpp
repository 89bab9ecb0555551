#include "desktop/show_request_channel.h"

#include "desktop/single_instance.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

// A plain Unix domain socket: it spares the program QtNetwork and the
// libraries that come with it (Kerberos, libproxy), which it needs for
// nothing else.

namespace korvane {

namespace {

// Close-on-exec at once where the system allows: lock commands are started
// from another thread, and must not inherit the socket.
int new_socket()
{
#ifdef SOCK_CLOEXEC
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
#else
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd >= 0)
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
#endif
#ifdef SO_NOSIGPIPE
    // Where send() cannot be told: a closed peer must not end the program.
    const int on = 1;
    if (fd >= 0)
        ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
    return fd;
}

bool set_non_blocking(int fd)
{
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

int accept_peer(int listening)
{
#ifdef __linux__
    return ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
#else
    const int fd = ::accept(listening, nullptr, nullptr);
    if (fd >= 0) {
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        set_non_blocking(fd);
    }
    return fd;
#endif
}

// The address of `path`; false when the path does not fit in one.
bool address_of(const QString& path, sockaddr_un& address)
{
    const QByteArray name = QFile::encodeName(path);
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (name.isEmpty() || static_cast<size_t>(name.size()) >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, name.constData(), static_cast<size_t>(name.size()));
    return true;
}

// One connected peer, from its acceptance until it is closed.
class Peer final : public QObject {
public:
    Peer(int fd, std::shared_ptr<int> served, const ShowCallback& on_show, QObject* parent)
        : QObject(parent), fd_(fd), served_(std::move(served)), on_show_(on_show),
          notifier_(fd, QSocketNotifier::Read)
    {
        ++*served_;
        connect(&notifier_, &QSocketNotifier::activated, this, &Peer::on_readable);
        QTimer::singleShot(SingleInstance::peer_timeout_ms, this, &Peer::close);
    }
    ~Peer() override
    {
        close_socket();
        --*served_;
    }

    // Closes at once, so that the peer sees it now; the object goes later.
    void close()
    {
        close_socket();
        deleteLater();
    }

private:
    void close_socket()
    {
        if (fd_ < 0)
            return;
        notifier_.setEnabled(false);
        ::close(fd_);
        fd_ = -1;
    }

    void on_readable()
    {
        // Never more than the cap: what a peer sends beyond it stays in the
        // kernel's buffer until the peer is closed.
        while (fd_ >= 0 && request_.size() < SingleInstance::max_request_bytes) {
            char bytes[SingleInstance::max_request_bytes];
            const auto room = static_cast<size_t>(SingleInstance::max_request_bytes - request_.size());
            const ssize_t got = ::read(fd_, bytes, room);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return;
            if (got <= 0) {
                close();
                return;
            }
            request_.append(bytes, got);
            const qsizetype end = request_.indexOf('\n');
            if (end >= 0) {
                const auto token = parse_show_request(request_.left(end + 1));
                close();
                if (token)
                    on_show_(*token);
                return;
            }
        }
        // Full, and still no end of line.
        close();
    }

    int fd_;
    std::shared_ptr<int> served_;
    ShowCallback on_show_;
    QSocketNotifier notifier_;
    QByteArray request_;
};

class Listener final : public QObject {
public:
    Listener(int fd, ShowCallback on_show, QObject* parent)
        : QObject(parent), fd_(fd), on_show_(std::move(on_show)), notifier_(fd, QSocketNotifier::Read)
    {
        connect(&notifier_, &QSocketNotifier::activated, this, &Listener::accept_peers);
    }
    ~Listener() override
    {
        notifier_.setEnabled(false);
        ::close(fd_);
    }

private:
    void accept_peers()
    {
        for (;;) {
            const int peer = accept_peer(fd_);
            if (peer < 0) {
                if (errno == EINTR || errno == ECONNABORTED)
                    continue;
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    // The connection waits in the queue; look again in a while
                    // rather than at once and forever.
                    notifier_.setEnabled(false);
                    QTimer::singleShot(100, this, [this] { notifier_.setEnabled(true); });
                }
                return;
            }
            // Over the cap, a peer is closed unheard.
            if (*served_ >= SingleInstance::max_peers) {
                ::close(peer);
                continue;
            }
            new Peer(peer, served_, on_show_, this);
        }
    }

    int fd_;
    ShowCallback on_show_;
    QSocketNotifier notifier_;
    std::shared_ptr<int> served_ = std::make_shared<int>(0);
};

// Connects the non-blocking `fd` to `address` by `deadline`. A full queue
// is a failure now, not a wait: the caller tries again.
bool connected(int fd, const sockaddr_un& address, const QDeadlineTimer& deadline)
{
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
        return true;
    if (errno != EINPROGRESS && errno != EINTR)
        return false;
    pollfd writable{fd, POLLOUT, 0};
    if (::poll(&writable, 1, static_cast<int>(deadline.remainingTime())) != 1)
        return false;
    int error = 0;
    socklen_t size = sizeof error;
    return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
}

} // namespace

QObject* listen_for_show_requests(const QString& path, ShowCallback on_show, QObject* parent, QString& error)
{
    sockaddr_un address{};
    if (!address_of(path, address)) {
        error = QStringLiteral("ścieżka gniazda jest za długa: %1").arg(path);
        return nullptr;
    }
    const int fd = new_socket();
    if (fd < 0) {
        error = QString::fromLocal8Bit(std::strerror(errno));
        return nullptr;
    }
    // Whatever stands under the name belongs to a copy that is gone: the
    // caller holds the lock.
    ::unlink(address.sun_path);
    // The directory is this user's alone; the socket is made so as well.
    if (!set_non_blocking(fd) || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0
        || ::chmod(address.sun_path, S_IRUSR | S_IWUSR) != 0 || ::listen(fd, SingleInstance::max_peers) != 0) {
        error = QString::fromLocal8Bit(std::strerror(errno));
        ::close(fd);
        return nullptr;
    }
    return new Listener(fd, std::move(on_show), parent);
}

bool send_show_request(const QString& path, int timeout_ms, const QByteArray& activation_token)
{
    const QByteArray show_request = show_request_line(activation_token);
    sockaddr_un address{};
    if (!address_of(path, address))
        return false;
    const int fd = new_socket();
    if (fd < 0)
        return false;
    bool sent = false;
    const QDeadlineTimer deadline(timeout_ms);
    // Without blocking: a copy that has stopped accepting leaves its queue
    // full, and a blocking connect would then wait for it without end.
    if (set_non_blocking(fd) && connected(fd, address, deadline)) {
        qsizetype done = 0;
        while (done < show_request.size()) {
#ifdef MSG_NOSIGNAL
            const ssize_t wrote = ::send(fd, show_request.constData() + done,
                                         static_cast<size_t>(show_request.size() - done), MSG_NOSIGNAL);
#else
            const ssize_t wrote =
                ::write(fd, show_request.constData() + done, static_cast<size_t>(show_request.size() - done));
#endif
            if (wrote > 0) {
                done += wrote;
                continue;
            }
            if (wrote < 0 && errno == EINTR)
                continue;
            if (wrote < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !deadline.hasExpired()) {
                pollfd writable{fd, POLLOUT, 0};
                ::poll(&writable, 1, static_cast<int>(deadline.remainingTime()));
                continue;
            }
            break;
        }
        sent = done == show_request.size();
    }
    ::close(fd);
    return sent;
}

} // namespace korvane
