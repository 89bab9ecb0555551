#include "desktop/display_supervisor.h"

#include <QByteArray>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvane {

namespace {

// A descriptor number in the environment is only taken when it is the
// write end of a pipe: anything else open under that number is left alone.
int pipe_from_environment()
{
    const QByteArray text = qgetenv("KORVANE_SUPERVISOR_FD");
    qunsetenv("KORVANE_SUPERVISOR_FD");
    bool ok = false;
    const int fd = text.toInt(&ok);
    if (!ok || fd < 3)
        return -1;
    struct stat status {};
    const int flags = ::fcntl(fd, F_GETFL);
    if (::fstat(fd, &status) != 0 || !S_ISFIFO(status.st_mode) || flags < 0 || (flags & O_ACCMODE) != O_WRONLY)
        return -1;
    // A parent that stops reading must never hold the GUI thread up.
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
}

} // namespace

SupervisorLink SupervisorLink::from_environment()
{
    const int fd = pipe_from_environment();
    const auto resume = parse_resume_value(qgetenv("KORVANE_RESUME"));
    qunsetenv("KORVANE_RESUME");
    return SupervisorLink(fd, fd >= 0 ? resume : std::nullopt);
}

SupervisorLink::SupervisorLink(SupervisorLink&& other) noexcept
    : fd_(other.fd_), resume_(other.resume_), reported_(other.reported_)
{
    other.fd_ = -1;
}

SupervisorLink::~SupervisorLink()
{
    if (fd_ >= 0)
        ::close(fd_);
}

void SupervisorLink::report_up()
{
    write_line(up_line());
}

void SupervisorLink::report(const ResumeState& state)
{
    if (reported_ == state)
        return;
    if (write_line(state_line(state)))
        reported_ = state;
}

bool SupervisorLink::write_line(const QByteArray& line)
{
    if (fd_ < 0)
        return false;
    // Lines are far shorter than PIPE_BUF, so each is written whole or not
    // at all; a full pipe loses a report rather than waiting.
    ssize_t written = -1;
    do
        written = ::write(fd_, line.constData(), static_cast<size_t>(line.size()));
    while (written < 0 && errno == EINTR);
    return written == line.size();
}

} // namespace korvane
