/*
 * Listens on a Unix socket and accepts clients from the Qt event loop without reading from them.
 * Until that loop runs, clients can still connect through the kernel's backlog, but connections()
 * does not count them yet.
 */
#include "support/stalled_bus.h"

#include <QFile>

#include <cstring>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace korvane::test {

StalledBus::StalledBus(const QString& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray name = QFile::encodeName(path);
    if (static_cast<size_t>(name.size()) >= sizeof address.sun_path)
        return;
    std::memcpy(address.sun_path, name.constData(), static_cast<size_t>(name.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0) {
        ::close(fd);
        return;
    }
    // Set only once listen has succeeded, so every earlier return leaves listening() false and the
    // address empty.
    listening_ = fd;
    address_ = QStringLiteral("unix:path=") + path;
    notifier_ = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { take_connections(); });
}

StalledBus::~StalledBus()
{
    // The notifier goes first, so that it never watches a closed descriptor.
    notifier_.reset();
    for (const int peer : peers_)
        ::close(peer);
    if (listening_ >= 0)
        ::close(listening_);
}

void StalledBus::take_connections()
{
    for (;;) {
        // One activation may stand for several clients; the non-blocking accept fails once the
        // queue is empty, which ends the loop.
        const int peer = ::accept4(listening_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (peer < 0)
            return;
        // Read nothing, answer nothing.
        peers_.push_back(peer);
    }
}

} // namespace korvane::test
