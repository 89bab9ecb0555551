#include "ui/resource_dir.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace korvane {

QString choose_resource_directory(const QString& program_dir, const QString& installed_dir)
{
    const QDir dir(program_dir);
    for (const QString& name : RESOURCE_FILES) {
        if (QFileInfo::exists(dir.filePath(name)))
            return program_dir;
    }
    return installed_dir;
}

QString resource_directory()
{
    return choose_resource_directory(QCoreApplication::applicationDirPath(),
                                     QStringLiteral(KORVANE_INSTALLED_DATA_DIR));
}

} // namespace korvane
