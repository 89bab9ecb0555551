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

QString resource_directory_of(const QString& program_dir)
{
    // An installed tree works wherever it was put (a package, --prefix):
    // the data directory beside the program's, else the one fixed at build.
    const QString relative = QDir::cleanPath(QDir(program_dir).filePath(QStringLiteral(KORVANE_RELATIVE_DATA_DIR)));
    return choose_resource_directory(program_dir,
                                     choose_resource_directory(relative, QStringLiteral(KORVANE_INSTALLED_DATA_DIR)));
}

QString resource_directory()
{
    return resource_directory_of(QCoreApplication::applicationDirPath());
}

} // namespace korvane
