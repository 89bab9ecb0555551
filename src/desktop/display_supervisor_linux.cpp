#include "desktop/display_supervisor.h"

#include "core/log.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QFile>
#include <QString>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace korvane {

namespace {

// How long an ended copy waits for a display to answer again: a compositor
// that restarts after a crash is back within seconds; a session that ends
// sends its end to the parent long before this.
constexpr int display_wait_ms = 20000;
constexpr int display_look_ms = 250;
// Starts again at most this many times in one run, and gives up after this
// many copies in a row that ended before their window was up.
constexpr int max_restarts = 10;
constexpr int max_failed_starts = 3;
// What the parent reads of its child's reports at most, per line.
constexpr qsizetype max_line_bytes = 128;

// The requests to end that the parent passes on to the child.
constexpr int passed_signals[] = {SIGTERM, SIGINT, SIGHUP};

// A signal handler reaches nothing but static storage: it writes the signal's
// number into this pipe, and the parent's loop does the rest.
int signal_pipe[2] = {-1, -1};

void on_signal(int number)
{
    const int saved = errno;
    const auto byte = static_cast<unsigned char>(number);
    [[maybe_unused]] const auto written = ::write(signal_pipe[1], &byte, 1);
    errno = saved;
}

bool is_display_platform(QString platform)
{
    // "wayland;xcb" tries each in turn; ":options" follow a name.
    platform = platform.section(QLatin1Char(';'), 0, 0).section(QLatin1Char(':'), 0, 0);
    return platform.isEmpty() || platform == QLatin1String("xcb") || platform.startsWith(QLatin1String("wayland"));
}

QStringList sockets_of_this_session()
{
    return display_sockets(qEnvironmentVariable("WAYLAND_DISPLAY"), qEnvironmentVariable("XDG_RUNTIME_DIR"),
                           qEnvironmentVariable("DISPLAY"));
}

bool supervision_applies(char** argv)
{
    QString platform = qEnvironmentVariable("QT_QPA_PLATFORM");
    for (char** argument = argv + 1; *argument; ++argument) {
        const QByteArray text(*argument);
        if ((text == "-platform" || text == "--platform") && argument[1])
            platform = QString::fromLocal8Bit(argument[1]);
    }
    return is_display_platform(platform) && !sockets_of_this_session().isEmpty();
}

// The first words of each protocol: Wayland's wl_display.sync (object 1,
// request 0, 12 bytes, the new callback's id 2), answered by the callback's
// done and the id's deletion; X11's connection setup (little-endian,
// version 11.0, no authorisation), answered by a success, a refusal or a
// request to authenticate, each of which only a live server sends.
const QByteArray wayland_hello = QByteArray::fromHex("01000000" "00000c00" "02000000");
const QByteArray x11_hello = QByteArray::fromHex("6c00" "0b00" "0000" "0000" "0000" "0000");
// A display that has taken the connection answers within this.
constexpr int answer_ms = 1000;

bool answers(const QString& socket_name, bool wayland)
{
    const QByteArray name = QFile::encodeName(socket_name);
    const bool abstract = name.startsWith('@');
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (name.size() >= static_cast<qsizetype>(sizeof address.sun_path))
        return false;
    std::memcpy(address.sun_path, name.constData(), static_cast<size_t>(name.size()));
    if (abstract)
        address.sun_path[0] = '\0';
    const auto length = static_cast<socklen_t>(abstract ? offsetof(sockaddr_un, sun_path) + name.size()
                                                        : sizeof address);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    // A socket that takes the connection is not enough: one whose server is
    // just dying can still take it. Only an answer to the protocol's first
    // words counts.
    const timeval bound{answer_ms / 1000, (answer_ms % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    const QByteArray& hello = wayland ? wayland_hello : x11_hello;
    bool answered = false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0
        && ::send(fd, hello.constData(), static_cast<size_t>(hello.size()), MSG_NOSIGNAL) == hello.size()) {
        pollfd readable{fd, POLLIN, 0};
        char first = 0;
        answered = ::poll(&readable, 1, answer_ms) == 1 && ::recv(fd, &first, 1, MSG_DONTWAIT) == 1;
    }
    ::close(fd);
    return answered;
}

bool display_answers()
{
    const QStringList wayland = display_sockets(qEnvironmentVariable("WAYLAND_DISPLAY"),
                                                qEnvironmentVariable("XDG_RUNTIME_DIR"), QString());
    for (const QString& socket : sockets_of_this_session()) {
        if (answers(socket, wayland.contains(socket)))
            return true;
    }
    return false;
}

QString describe(int status)
{
    if (WIFEXITED(status)) {
        if (WEXITSTATUS(status) == display_lost_status)
            return QStringLiteral("utracił połączenie z ekranem");
        return QStringLiteral("zakończył się z kodem %1").arg(WEXITSTATUS(status));
    }
    return QStringLiteral("zakończył się sygnałem %1 (%2)")
        .arg(WTERMSIG(status))
        .arg(QString::fromLocal8Bit(::strsignal(WTERMSIG(status))));
}

class Supervisor {
public:
    explicit Supervisor(char** argv) : argv_(argv) {}

    // Nothing when not even the first copy could be started.
    std::optional<int> run();

private:
    pid_t start_child(int& state_fd);
    // Waits for the child's end, reading its reports and passing signals on.
    int watch(pid_t child, int state_fd);
    void read_reports(int state_fd, QByteArray& pending, bool& open);
    // Takes the signals that arrived, passing requests to end on to a child
    // that still runs.
    void take_signals(pid_t child);
    bool wait_for_display();
    int mirror(int status) const;

    char** argv_;
    ResumeState last_;
    std::optional<ResumeState> resume_;
    bool up_ = false;
    bool child_ended_ = false;
    bool asked_to_end_ = false;
};

pid_t Supervisor::start_child(int& state_fd)
{
    int state[2];
    if (::pipe2(state, O_CLOEXEC) != 0)
        return -1;
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(state[0]);
        ::close(state[1]);
        return -1;
    }
    if (child == 0) {
        // Its own process group, so that a signal meant for the program
        // reaches it once, through the parent; and the parent's end ends it.
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent)
            ::_exit(1);
        for (const int number : passed_signals)
            ::signal(number, SIG_DFL);
        ::signal(SIGCHLD, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::fcntl(state[1], F_SETFD, 0);
        ::setenv("KORVANE_SUPERVISOR_FD", QByteArray::number(state[1]).constData(), 1);
        if (resume_)
            ::setenv("KORVANE_RESUME", resume_value(*resume_).constData(), 1);
        ::execv("/proc/self/exe", argv_);
        ::_exit(127);
    }
    ::close(state[1]);
    state_fd = state[0];
    return child;
}

void Supervisor::read_reports(int state_fd, QByteArray& pending, bool& open)
{
    char bytes[256];
    for (;;) {
        const ssize_t got = ::read(state_fd, bytes, sizeof bytes);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && errno == EAGAIN)
            return;
        if (got <= 0) {
            open = false;
            return;
        }
        pending.append(bytes, got);
        for (qsizetype end = pending.indexOf('\n'); end >= 0; end = pending.indexOf('\n')) {
            ResumeState state;
            const LineKind kind = parse_supervisor_line(pending.left(end), state);
            if (kind == LineKind::up)
                up_ = true;
            else if (kind == LineKind::state)
                last_ = state;
            pending.remove(0, end + 1);
        }
        // A line longer than any report is dropped.
        if (pending.size() > max_line_bytes)
            pending.clear();
    }
}

void Supervisor::take_signals(pid_t child)
{
    unsigned char numbers[32];
    const ssize_t got = ::read(signal_pipe[0], numbers, sizeof numbers);
    for (ssize_t i = 0; i < got; ++i) {
        if (numbers[i] == SIGCHLD)
            continue;
        asked_to_end_ = true;
        if (!child_ended_ && child > 0)
            ::kill(child, numbers[i]);
    }
}

int Supervisor::watch(pid_t child, int state_fd)
{
    ::fcntl(state_fd, F_SETFL, O_NONBLOCK);
    QByteArray pending;
    bool open = true;
    int status = 0;
    child_ended_ = false;
    while (!child_ended_) {
        pollfd watched[2] = {{signal_pipe[0], POLLIN, 0}, {state_fd, POLLIN, 0}};
        if (::poll(watched, open ? 2 : 1, -1) < 0 && errno != EINTR)
            break;
        if (open && watched[1].revents != 0)
            read_reports(state_fd, pending, open);
        if (watched[0].revents != 0)
            take_signals(child);
        const pid_t ended = ::waitpid(child, &status, WNOHANG);
        child_ended_ = ended == child || (ended < 0 && errno == ECHILD);
    }
    // What the child wrote before its end counts, and so does a request to
    // end that came with it: poll() can return for the child's closed pipe
    // with the signal's byte written only just before.
    if (open)
        read_reports(state_fd, pending, open);
    take_signals(child);
    ::close(state_fd);
    return status;
}

bool Supervisor::wait_for_display()
{
    log_line(QStringLiteral("[Core] Czekam do %1 s, aż ekran znów odpowie.").arg(display_wait_ms / 1000));
    const QDeadlineTimer deadline(display_wait_ms);
    for (;;) {
        if (display_answers())
            return true;
        if (deadline.hasExpired())
            return false;
        pollfd requests{signal_pipe[0], POLLIN, 0};
        if (::poll(&requests, 1, display_look_ms) > 0) {
            take_signals(0);
            if (asked_to_end_)
                return false;
        }
    }
}

int Supervisor::mirror(int status) const
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    const int number = WTERMSIG(status);
    // Ended by a request passed on: the parent ends the same way.
    for (const int passed : passed_signals) {
        if (number == passed && asked_to_end_) {
            ::signal(number, SIG_DFL);
            sigset_t just;
            sigemptyset(&just);
            sigaddset(&just, number);
            ::sigprocmask(SIG_UNBLOCK, &just, nullptr);
            ::raise(number);
        }
    }
    return 128 + number;
}

std::optional<int> Supervisor::run()
{
    int restarts = 0;
    int failed_starts = 0;
    for (;;) {
        int state_fd = -1;
        const pid_t child = start_child(state_fd);
        if (child < 0) {
            if (restarts == 0)
                return std::nullopt;
            log_line(QStringLiteral("[Core] Nie można uruchomić Korvane ponownie: %1")
                         .arg(QString::fromLocal8Bit(std::strerror(errno))));
            return display_lost_status;
        }
        up_ = false;
        const int status = watch(child, state_fd);
        const bool ended_well = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        failed_starts = up_ ? 0 : failed_starts + 1;
        // The user's end, a refused start, or the session's end: mirrored.
        if (asked_to_end_ || ended_well || (!up_ && restarts == 0))
            return mirror(status);
        log_line(QStringLiteral("[Core] Korvane %1 (%2).").arg(describe(status), describe_state(last_)));
        if (restarts >= max_restarts || failed_starts >= max_failed_starts) {
            log_line(QStringLiteral("[Core] Korvane uruchamiano ponownie %1 razy; więcej prób nie będzie.")
                         .arg(restarts));
            return mirror(status);
        }
        if (!wait_for_display()) {
            if (!asked_to_end_)
                log_line(QStringLiteral("[Core] Ekran nie odpowiedział w ciągu %1 s; Korvane kończy pracę.")
                             .arg(display_wait_ms / 1000));
            return mirror(status);
        }
        ++restarts;
        resume_ = last_;
        log_line(QStringLiteral("[Core] Ekran odpowiada; uruchamiam Korvane ponownie (%1), próba %2 z %3.")
                     .arg(describe_state(last_))
                     .arg(restarts)
                     .arg(max_restarts));
    }
}

} // namespace

std::optional<int> run_display_supervisor(char** argv)
{
    if (qEnvironmentVariableIsSet("KORVANE_SUPERVISOR_FD") || !supervision_applies(argv))
        return std::nullopt;
    if (::pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return std::nullopt;
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    for (const int number : passed_signals)
        ::sigaction(number, &action, nullptr);
    ::sigaction(SIGCHLD, &action, nullptr);
    const std::optional<int> status = Supervisor(argv).run();
    if (!status) {
        // The program runs here after all: as it would without a parent.
        action.sa_handler = SIG_DFL;
        for (const int number : passed_signals)
            ::sigaction(number, &action, nullptr);
        ::sigaction(SIGCHLD, &action, nullptr);
        ::close(signal_pipe[0]);
        ::close(signal_pipe[1]);
    }
    return status;
}

} // namespace korvane
