#include "desktop/session_bus_probe.h"

#include <QByteArray>
#include <QStringList>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <optional>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace korvane {

namespace {

using Deadline = std::chrono::steady_clock::time_point;

enum class Step { done, closed, silent };

// A socket address named by one entry of a D-Bus address, if it is one this
// probe can reach: "unix:path=…" or "unix:abstract=…".
std::optional<sockaddr_un> unix_address(const QString& entry, socklen_t& length)
{
    if (!entry.startsWith(QLatin1String("unix:")))
        return std::nullopt;
    for (const QString& pair : entry.mid(5).split(QLatin1Char(','))) {
        const qsizetype equals = pair.indexOf(QLatin1Char('='));
        if (equals < 0)
            continue;
        const QString key = pair.left(equals);
        const bool abstract = key == QLatin1String("abstract");
        if (key != QLatin1String("path") && !abstract)
            continue;
        // Values are %-escaped.
        const QByteArray value = QByteArray::fromPercentEncoding(pair.mid(equals + 1).toUtf8());
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const auto offset = abstract ? 1U : 0U;
        if (value.isEmpty() || static_cast<size_t>(value.size()) + offset >= sizeof address.sun_path)
            return std::nullopt;
        std::memcpy(address.sun_path + offset, value.constData(), static_cast<size_t>(value.size()));
        length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + static_cast<size_t>(value.size()) +
                                        (abstract ? 0U : 1U));
        return address;
    }
    return std::nullopt;
}

int remaining_ms(Deadline deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits for `events` on `fd` until the deadline.
Step await(int fd, short events, Deadline deadline)
{
    for (;;) {
        pollfd entry{fd, events, 0};
        const int ready = ::poll(&entry, 1, remaining_ms(deadline));
        if (ready > 0)
            return (entry.revents & events) != 0 ? Step::done : Step::closed;
        if (ready == 0)
            return Step::silent;
        if (errno != EINTR)
            return Step::closed;
    }
}

Step send_all(int fd, const QByteArray& bytes, Deadline deadline)
{
    qsizetype sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.constData() + sent, static_cast<size_t>(bytes.size() - sent), MSG_NOSIGNAL);
        if (n > 0) {
            sent += n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (const Step step = await(fd, POLLOUT, deadline); step != Step::done)
                return step;
            continue;
        }
        return Step::closed;
    }
    return Step::done;
}

// Reads what the bus says until `enough` says it is enough.
template <typename Enough>
Step receive(int fd, QByteArray& into, Deadline deadline, Enough enough)
{
    while (!enough(into)) {
        if (const Step step = await(fd, POLLIN, deadline); step != Step::done)
            return step;
        char chunk[512];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n > 0)
            into.append(chunk, n);
        else if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK))
            return Step::closed;
    }
    return Step::done;
}

void align(QByteArray& message, int to)
{
    while (message.size() % to != 0)
        message.append('\0');
}

void append_uint32(QByteArray& message, quint32 value)
{
    align(message, 4);
    for (int shift = 0; shift < 32; shift += 8)
        message.append(static_cast<char>((value >> shift) & 0xff));
}

// One header field whose value is a string or an object path.
void append_field(QByteArray& message, char code, char type, const QByteArray& value)
{
    align(message, 8);
    message.append(code);
    message.append('\1');
    message.append(type);
    message.append('\0');
    append_uint32(message, static_cast<quint32>(value.size()));
    message.append(value);
    message.append('\0');
}

// org.freedesktop.DBus.Hello, the first call every client makes: a
// little-endian method call with no body.
QByteArray hello_message()
{
    QByteArray message("l\1\0\1", 4);
    append_uint32(message, 0); // body length
    append_uint32(message, 1); // serial
    append_uint32(message, 0); // header fields' length, set below
    const qsizetype fields = message.size();
    append_field(message, 1, 'o', "/org/freedesktop/DBus");
    append_field(message, 6, 's', "org.freedesktop.DBus");
    append_field(message, 2, 's', "org.freedesktop.DBus");
    append_field(message, 3, 's', "Hello");
    const auto length = static_cast<quint32>(message.size() - fields);
    for (int i = 0; i < 4; ++i)
        message[fields - 4 + i] = static_cast<char>((length >> (8 * i)) & 0xff);
    align(message, 8);
    return message;
}

// Greets the bus as libdbus does (EXTERNAL authentication with this user's
// id, then Hello) and waits for the first byte of its answer.
Step greet(int fd, Deadline deadline)
{
    const QByteArray uid = QByteArray::number(static_cast<qulonglong>(::getuid()));
    QByteArray said;
    if (const Step step = send_all(fd, QByteArray("\0AUTH EXTERNAL ", 15) + uid.toHex() + "\r\n", deadline);
        step != Step::done)
        return step;
    if (const Step step = receive(fd, said, deadline, [](const QByteArray& b) { return b.contains("\r\n"); });
        step != Step::done)
        return step;
    // A refusal is an answer too: the bus is alive.
    if (!said.startsWith("OK "))
        return Step::done;
    if (const Step step = send_all(fd, QByteArray("BEGIN\r\n") + hello_message(), deadline); step != Step::done)
        return step;
    QByteArray reply;
    return receive(fd, reply, deadline, [](const QByteArray& b) { return !b.isEmpty(); });
}

Step probe(const sockaddr_un& address, socklen_t length, Deadline deadline)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return Step::closed;
    Step step = Step::done;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        // A listener whose queue is full has not taken the connection yet:
        // that is a bus that does not answer too.
        if (errno == EAGAIN || errno == EINPROGRESS) {
            step = await(fd, POLLOUT, deadline);
            int error = 0;
            socklen_t size = sizeof error;
            if (step == Step::done && (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0))
                step = Step::closed;
        } else {
            step = Step::closed;
        }
    }
    if (step == Step::done)
        step = greet(fd, deadline);
    ::close(fd);
    return step;
}

} // namespace

bool session_bus_answers(const QString& address, int answer_ms)
{
    const Deadline deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(answer_ms);
    // libdbus tries the entries in order and takes the first that connects.
    for (const QString& entry : address.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        socklen_t length = 0;
        const std::optional<sockaddr_un> socket_address = unix_address(entry, length);
        if (!socket_address)
            return true;
        switch (probe(*socket_address, length, deadline)) {
        case Step::done:
            return true;
        case Step::silent:
            return false;
        case Step::closed:
            break;
        }
    }
    return true;
}

} // namespace korvane
