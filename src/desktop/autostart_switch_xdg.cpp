#include "desktop/autostart_switch.h"

#include "core/console.h"
#include "core/log.h"
#include "desktop/xdg_autostart.h"

#include <QDir>
#include <QFile>

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <memory>

namespace korvane {

namespace {

// Paths as the file system holds them. Qt's own are decoded, with U+FFFD in
// place of bytes that are not UTF-8, and then name a file that is not there.

QByteArray current_directory()
{
    const std::unique_ptr<char, decltype(&std::free)> path(::getcwd(nullptr, 0), &std::free);
    return path ? QByteArray(path.get()) : QFile::encodeName(QDir::currentPath());
}

// The running program's file. Linux names it in /proc/self/exe, bytes as
// they are; Qt gives no path at all for one whose name is not UTF-8, so
// `program`, Qt's answer, serves only where /proc does not.
QByteArray file_system_path(const QString& program)
{
    std::array<char, 4096> link{};
    const ssize_t size = ::readlink("/proc/self/exe", link.data(), link.size());
    if (size > 0 && size_t(size) < link.size()) {
        const QByteArray path(link.data(), size);
        // A program replaced since it started reads "<path> (deleted)".
        if (::access(path.constData(), X_OK) == 0)
            return path;
    }
    return QFile::encodeName(program);
}

} // namespace

int switch_autostart(bool on, bool protect, const QString& program)
{
    const QString directory = xdg_autostart_directory(qEnvironmentVariable("XDG_CONFIG_HOME"), QDir::homePath());
    if (!on) {
        const AutostartOutcome removed = remove_xdg_autostart(directory);
        if (!removed.ok) {
            print_error(QStringLiteral("Błąd: nie udało się wyłączyć autostartu (%1): %2\n")
                            .arg(log_text(removed.path), removed.error));
            return 1;
        }
        print_output(removed.changed
                         ? QStringLiteral("Autostart wyłączony: usunięto %1.\n").arg(log_text(removed.path))
                         : QStringLiteral("Autostart był już wyłączony: nie ma %1.\n").arg(log_text(removed.path)));
        return 0;
    }

    // config.json is read from the working directory: the entry starts the
    // program where this command was given.
    const QByteArray program_path = file_system_path(program);
    const QByteArray working_directory_path = current_directory();
    const auto entry = xdg_autostart_entry(program_path, working_directory_path, protect);
    if (!entry) {
        print_error(QStringLiteral("Błąd: nie udało się włączyć autostartu: %1.\n")
                        .arg(xdg_autostart_refusal(program_path, working_directory_path)));
        return 1;
    }
    const QString working_directory = QString::fromUtf8(working_directory_path);
    const AutostartOutcome written = write_xdg_autostart(directory, *entry);
    if (!written.ok) {
        print_error(QStringLiteral("Błąd: nie udało się włączyć autostartu (%1): %2\n")
                        .arg(log_text(written.path), written.error));
        return 1;
    }
    print_output(QStringLiteral("Autostart włączony: zapisano %1. Po zalogowaniu Korvane uruchomi się ukryty w "
                                "zasobniku%2, w katalogu %3 (tam jest jego config.json).\n")
                     .arg(log_text(written.path),
                          protect ? QStringLiteral(", z włączoną ochroną") : QString(), log_text(working_directory)));
    return 0;
}

} // namespace korvane
