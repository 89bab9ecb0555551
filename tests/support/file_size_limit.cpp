/*
 * Saves the process-wide limit and signal action, then restores them, so nested objects must end
 * in reverse order.
 */
#include "support/file_size_limit.h"

#include <cstdlib>

namespace korvane::test {

FileSizeLimit::FileSizeLimit(rlim_t bytes)
{
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    if (::getrlimit(RLIMIT_FSIZE, &saved_limit_) != 0 || ::sigaction(SIGXFSZ, &ignore, &saved_action_) != 0)
        std::abort();
    rlimit limit = saved_limit_;
    // Only the soft limit moves; lowering the hard one could not be undone without privilege.
    limit.rlim_cur = bytes;
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
        std::abort();
}

FileSizeLimit::~FileSizeLimit()
{
    if (::setrlimit(RLIMIT_FSIZE, &saved_limit_) != 0 || ::sigaction(SIGXFSZ, &saved_action_, nullptr) != 0)
        std::abort();
}

} // namespace korvane::test
