#include "desktop/single_instance.h"

#include "core/log.h"

#include <QDateTime>
#include <QDir>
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

// Why `path` is not a directory that only this user can enter and nobody
// else can replace; empty when it is one.
QString private_directory_fault(const QString& path)
{
    if (!QDir::isAbsolutePath(path))
        return QStringLiteral("to nie jest ścieżka bezwzględna");
    struct stat entry {};
    if (::lstat(QFile::encodeName(path).constData(), &entry) != 0)
        return qt_error_string(errno);
    if (S_ISLNK(entry.st_mode))
        return QStringLiteral("to dowiązanie symboliczne");
    if (!S_ISDIR(entry.st_mode))
        return QStringLiteral("to nie jest katalog");
    if (entry.st_uid != ::geteuid())
        return QStringLiteral("należy do innego użytkownika (uid %1)").arg(entry.st_uid);
    if ((entry.st_mode & 077) != 0)
        return QStringLiteral("dostępny dla innych (prawa %1)").arg(entry.st_mode & 0777, 3, 8, QLatin1Char('0'));
    return {};
}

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

QString SingleInstance::default_directory()
{
    // Chosen here rather than by QStandardPaths, which falls back to a
    // directory it cannot vouch for (and says so on standard error).
    const QString from_environment = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!from_environment.isEmpty()) {
        const QString fault = private_directory_fault(from_environment);
        if (fault.isEmpty())
            return from_environment;
        log_line(QStringLiteral("[Core] Pomijam XDG_RUNTIME_DIR: %1.").arg(fault));
    }

    QString temporary = QDir::tempPath();
    if (!QDir::isAbsolutePath(temporary))
        temporary = QStringLiteral("/tmp");
    const QString own = QDir(temporary).filePath(QStringLiteral("korvane-%1").arg(::geteuid()));
    // Made for this user alone; if the name is taken, the checks below
    // decide whether it is ours.
    ::mkdir(QFile::encodeName(own).constData(), 0700);
    const QString fault = private_directory_fault(own);
    if (!fault.isEmpty()) {
        log_line(QStringLiteral("[ERROR] Brak prywatnego katalogu na blokadę jednej kopii (%1: %2). Korvane nie startuje.")
                     .arg(own, fault));
        return {};
    }
    return own;
}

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
