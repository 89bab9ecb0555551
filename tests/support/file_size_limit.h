#pragma once

#include <sys/resource.h>

#include <csignal>

namespace korvane::test {

// While it lives, no file that this process writes can grow beyond `bytes`
// (RLIMIT_FSIZE), and SIGXFSZ is ignored, so a write past the limit fails
// with EFBIG part way through, after the file was opened: the same kind of
// failure as a full disk, without needing a small file system.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit saved_limit_{};
    struct sigaction saved_action_ {};
};

} // namespace korvane::test
