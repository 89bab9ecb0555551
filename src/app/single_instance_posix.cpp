#include "app/single_instance.h"

#include "core/log.h"

#include <QDateTime>
#include <QFile>
#include <QSysInfo>

#include <cerrno>
#include <climits>
#include <csignal>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvane {

namespace {

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// A lock file younger than this may be one that another copy, starting at
// the same moment, has created and not yet locked or filled.
constexpr qint64 settle_seconds = 2;

} // namespace

void SingleInstance::remove_abandoned_lock()
{
    const QByteArray name = QFile::encodeName(lock_path_);
    struct stat entry {};
    if (::lstat(name.constData(), &entry) != 0)
        return;
    // Only a regular file can be a lock; anything else (a FIFO would even
    // hang QLockFile's own look at it) only stands in the way.
    if (!S_ISREG(entry.st_mode)) {
        if (::unlink(name.constData()) == 0)
            log_line(QStringLiteral("[Core] Usunięto plik blokady, który nie był zwykłym plikiem."));
        return;
    }

    const Descriptor file(::open(name.constData(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    struct stat opened {};
    if (file.get() < 0 || ::fstat(file.get(), &opened) != 0 || opened.st_dev != entry.st_dev
        || opened.st_ino != entry.st_ino)
        return;
    // The running copy keeps the file locked (QLockFile does so with
    // flock): a lock held by anyone is theirs.
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0)
        return;
    const qint64 age = opened.st_mtime - QDateTime::currentSecsSinceEpoch();
    if (age > -settle_seconds && age < settle_seconds)
        return;

    // An owner is confirmed by the file naming a live process on this
    // machine; anything else (empty, garbage, another machine) is stale.
    qint64 pid = 0;
    QString host;
    QString application;
    if (lock_.getLockInfo(&pid, &host, &application) && pid > 0 && pid <= INT_MAX
        && (host.isEmpty() || host == QSysInfo::machineHostName())
        && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM))
        return;
    // Unlinked while holding its lock, so no copy can be taking it now.
    if (::unlink(name.constData()) == 0)
        log_line(QStringLiteral("[Core] Przejmuję porzucony plik blokady."));
}

} // namespace korvane
