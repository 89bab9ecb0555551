#include "settings/settings_file.h"

#include <QFile>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvane {

namespace {

SmallFileRead failed(const QString& error)
{
    return {SmallFileRead::Outcome::failed, {}, error};
}

SmallFileRead failed_with_errno()
{
    return failed(qt_error_string(errno));
}

QString too_big(qint64 max_bytes)
{
    return QStringLiteral("plik jest większy niż %1 bajtów").arg(max_bytes);
}

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() { ::close(fd_); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

} // namespace

SmallFileRead read_small_regular_file(const QString& path, qint64 max_bytes)
{
    const QByteArray name = QFile::encodeName(path);
    struct stat entry {};
    if (::lstat(name.constData(), &entry) != 0 && errno == ENOENT)
        return {};

    // Non-blocking, so that opening a FIFO does not wait for a writer; the
    // type is checked on what was opened, so swapping the entry after a
    // check cannot slip anything else in.
    const int fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return failed_with_errno();
    const Descriptor file(fd);
    struct stat info {};
    if (::fstat(file.get(), &info) != 0)
        return failed_with_errno();
    if (!S_ISREG(info.st_mode))
        return failed(QStringLiteral("to nie jest zwykły plik"));
    if (info.st_size > max_bytes)
        return failed(too_big(max_bytes));

    // One byte beyond the limit tells a file that grew since fstat.
    QByteArray content(max_bytes + 1, Qt::Uninitialized);
    qint64 filled = 0;
    while (filled < content.size()) {
        const ssize_t n = ::read(file.get(), content.data() + filled, static_cast<size_t>(content.size() - filled));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return failed_with_errno();
        if (n == 0)
            break;
        filled += n;
    }
    if (filled > max_bytes)
        return failed(too_big(max_bytes));
    content.truncate(filled);
    return {SmallFileRead::Outcome::read, content, {}};
}

} // namespace korvane
