#include "settings/settings_file.h"

#include <QFile>
#include <QFileInfo>

namespace korvane {

// Windows keeps pipes and devices out of ordinary directories, so checking
// the entry before opening it leaves nothing to hang on; the size is still
// bounded while reading.
SmallFileRead read_small_regular_file(const QString& path, qint64 max_bytes)
{
    const QFileInfo entry(path);
    if (!entry.exists() && !entry.isSymLink())
        return {};
    if (!entry.isFile())
        return {SmallFileRead::Outcome::failed, {}, QStringLiteral("to nie jest zwykły plik")};

    const QString too_big = QStringLiteral("plik jest większy niż %1 bajtów").arg(max_bytes);
    if (entry.size() > max_bytes)
        return {SmallFileRead::Outcome::failed, {}, too_big};
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {SmallFileRead::Outcome::failed, {}, file.errorString()};
    const QByteArray content = file.read(max_bytes + 1);
    if (file.error() != QFileDevice::NoError)
        return {SmallFileRead::Outcome::failed, {}, file.errorString()};
    if (content.size() > max_bytes)
        return {SmallFileRead::Outcome::failed, {}, too_big};
    return {SmallFileRead::Outcome::read, content, {}};
}

} // namespace korvane
