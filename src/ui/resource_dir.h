#pragma once

#include <QString>
#include <QStringList>

namespace korvane {

// The image files that the interface and the tray may load; all optional.
inline const QStringList RESOURCE_FILES = {
    QStringLiteral("logo.png"), QStringLiteral("logo.ico"), QStringLiteral("laptop.png"),
    QStringLiteral("bieg_lewo.png"), QStringLiteral("bieg_prawo.png")};

// The program's own directory when it holds any of the images (a build
// tree, or a copy shipped beside the executable), else the installed data
// directory.
QString choose_resource_directory(const QString& program_dir, const QString& installed_dir);

// The resource directory of a program in `program_dir`: that directory when
// it holds an image, else the installed data directory beside it
// (../share/korvane from bin/) when that holds one, else the data directory
// fixed at build time.
QString resource_directory_of(const QString& program_dir);

// The resource directory of this process; needs the application object.
QString resource_directory();

} // namespace korvane
