// Stands in for a lock command (xdg-screensaver, loginctl) in scripts/bench.sh:
// appends one line to the file named by KORVANE_BENCH_LOCK_RECORD, the
// wall-clock time at which it started (seconds, to the nanosecond), its name
// and its arguments, and exits 0. The time is read first, before anything
// else is done. Plain C library calls only: it is linked statically.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <unistd.h>

int main(int argc, char* argv[])
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const char* record = std::getenv("KORVANE_BENCH_LOCK_RECORD");
    if (!record || !*record)
        return 0;
    char line[1024];
    const char* slash = argc > 0 ? std::strrchr(argv[0], '/') : nullptr;
    const char* name = argc > 0 ? (slash ? slash + 1 : argv[0]) : "?";
    int length = std::snprintf(line, sizeof line, "%lld.%09ld %s", static_cast<long long>(now.tv_sec), now.tv_nsec, name);
    for (int i = 1; i < argc && length > 0 && length < static_cast<int>(sizeof line) - 2; ++i)
        length += std::snprintf(line + length, sizeof line - static_cast<size_t>(length), " %s", argv[i]);
    if (length <= 0)
        return 1;
    if (length > static_cast<int>(sizeof line) - 2)
        length = static_cast<int>(sizeof line) - 2;
    line[length++] = '\n';
    // One write with O_APPEND: lines of commands that run at once stay whole.
    const int fd = open(record, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return 1;
    const bool written = write(fd, line, static_cast<size_t>(length)) == length;
    close(fd);
    return written ? 0 : 1;
}
