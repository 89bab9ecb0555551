#include "desktop/single_instance.h"

#include "core/log.h"

#include <QFile>
#include <QStandardPaths>

namespace korvane {

QString SingleInstance::default_directory()
{
    // The user's own local application data, which nobody else can enter.
    return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
}

void SingleInstance::remove_abandoned_lock()
{
    // A running copy keeps its lock file open without sharing deletion, so
    // removing a file whose content names no owner fails while one holds
    // it. A valid file is left to QLockFile, which knows whether its
    // process runs.
    qint64 pid = 0;
    QString host;
    QString application;
    if (QFile::exists(lock_path_) && !lock_.getLockInfo(&pid, &host, &application) && QFile::remove(lock_path_))
        log_line(QStringLiteral("[Core] Przejmuję porzucony plik blokady."));
}

} // namespace korvane
