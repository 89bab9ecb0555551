/*
 * Keeps the process from writing into a temporary directory while a Denied object lives: root
 * drops its effective user, others lose the write bits, and the destructor undoes whichever was
 * done.
 */
#include "support/unwritable_directory.h"

#include <QFile>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace korvane::test {

namespace {
constexpr uid_t nobody = 65534;
}

UnwritableDirectory::UnwritableDirectory()
{
    // Readable and searchable for everyone, so that only writing fails.
    ::chmod(QFile::encodeName(dir_.path()).constData(), 0755);
}

UnwritableDirectory::Denied::Denied(const UnwritableDirectory& dir) : dir_(dir)
{
    if (::geteuid() == 0) {
        switched_user_ = ::seteuid(nobody) == 0;
        // Going on as root would let the writes succeed that a test expects to fail.
        if (!switched_user_)
            std::abort();
    } else {
        ::chmod(QFile::encodeName(dir_.path()).constData(), 0555);
    }
}

UnwritableDirectory::Denied::~Denied()
{
    if (switched_user_) {
        if (::seteuid(0) != 0)
            std::abort();
    } else {
        ::chmod(QFile::encodeName(dir_.path()).constData(), 0755);
    }
}

} // namespace korvane::test
