#include "desktop/session_bus_gate.h"

#include <QDir>
#include <QFile>

#include <sys/stat.h>
#include <unistd.h>

namespace korvane {

namespace {

// A value in a D-Bus address: bytes outside the plain set as %xx.
QString address_value(const QByteArray& bytes)
{
    QString escaped;
    for (const char byte : bytes) {
        const auto c = static_cast<unsigned char>(byte);
        const bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
                           c == '_' || c == '/' || c == '.' || c == '\\' || c == '*';
        escaped += plain ? QString(QLatin1Char(byte)) : QStringLiteral("%%1").arg(c, 2, 16, QLatin1Char('0'));
    }
    return escaped;
}

} // namespace

QString session_bus_address()
{
    const QString from_environment = qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS");
    if (!from_environment.isEmpty())
        return from_environment;
    // As libdbus looks: the user's bus, a socket of this user in the
    // runtime directory.
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (runtime.isEmpty())
        return {};
    const QByteArray path = QFile::encodeName(QDir(runtime).filePath(QStringLiteral("bus")));
    struct stat entry {};
    if (::lstat(path.constData(), &entry) != 0 || !S_ISSOCK(entry.st_mode) || entry.st_uid != ::getuid())
        return {};
    return QStringLiteral("unix:path=") + address_value(path);
}

} // namespace korvane
