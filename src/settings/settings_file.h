#pragma once

#include <QByteArray>
#include <QString>

namespace korvane {

// What reading a small file under a given name found.
struct SmallFileRead {
    enum class Outcome { read, missing, failed };
    Outcome outcome = Outcome::missing;
    QByteArray content;  // when read
    QString error;       // when failed: why, for the log
};

// Reads the whole file under `path` when it is a regular file (or a symlink
// to one) of at most `max_bytes`. Whatever else stands under that name (a
// FIFO, a device, a directory) is refused without waiting on it, and a file
// is never read beyond `max_bytes` + 1 bytes, so nothing in the working
// directory can hang the caller or fill its memory. `missing` means that
// there is no entry of that name at all.
SmallFileRead read_small_regular_file(const QString& path, qint64 max_bytes);

} // namespace korvane
