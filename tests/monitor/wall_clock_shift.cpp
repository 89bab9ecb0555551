// Preloaded into a test program (LD_PRELOAD), this shifts the process's wall
// clock, CLOCK_REALTIME and what glibc reads from it, by the seconds in the
// environment variable KORVANE_WALL_CLOCK_SHIFT, read afresh at every call.
// A test steps its own wall clock by setting the variable, as NTP or a
// manual change would step the machine's, without touching the machine.
// Monotonic clocks pass through unchanged.

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

constexpr long long nanoseconds_per_second = 1'000'000'000;

long long shift_ns()
{
    const char* value = std::getenv("KORVANE_WALL_CLOCK_SHIFT");
    return value ? std::llround(std::strtod(value, nullptr) * 1e9) : 0;
}

// The kernel's clock itself, so the call never comes back here.
int kernel_clock_gettime(clockid_t id, timespec* ts)
{
    return static_cast<int>(::syscall(SYS_clock_gettime, id, ts));
}

int shifted_wall_clock(clockid_t id, timespec* ts)
{
    const int result = kernel_clock_gettime(id, ts);
    if (result != 0)
        return result;
    const long long total = ts->tv_sec * nanoseconds_per_second + ts->tv_nsec + shift_ns();
    ts->tv_sec = static_cast<time_t>(total / nanoseconds_per_second);
    ts->tv_nsec = static_cast<long>(total % nanoseconds_per_second);
    return 0;
}

} // namespace

extern "C" {

int clock_gettime(clockid_t id, timespec* ts) noexcept
{
    if (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE)
        return shifted_wall_clock(id, ts);
    return kernel_clock_gettime(id, ts);
}

int gettimeofday(timeval* __restrict tv, void* __restrict) noexcept
{
    timespec ts{};
    shifted_wall_clock(CLOCK_REALTIME, &ts);
    tv->tv_sec = ts.tv_sec;
    tv->tv_usec = static_cast<suseconds_t>(ts.tv_nsec / 1000);
    return 0;
}

time_t time(time_t* out) noexcept
{
    timespec ts{};
    shifted_wall_clock(CLOCK_REALTIME, &ts);
    if (out)
        *out = ts.tv_sec;
    return ts.tv_sec;
}

} // extern "C"
