#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace korvane {

// The start at login of XDG desktops: one desktop entry in the user's
// autostart directory, named after the application's id.

// What writing or removing the entry did.
struct AutostartOutcome {
    bool ok = false;
    // False for a removal of an entry that was not there.
    bool changed = false;
    // The entry's path.
    QString path;
    // Why it failed, in Polish, outside text escaped.
    QString error;
};

// $XDG_CONFIG_HOME/autostart when XDG_CONFIG_HOME is an absolute path, else
// ~/.config/autostart, as the XDG base directories say.
QString xdg_autostart_directory(const QString& xdg_config_home, const QString& home);

// The entry's file name in that directory: <application id>.desktop.
QString xdg_autostart_file_name();

// Why no entry can start `program` in `working_directory`, in Polish, paths
// escaped; empty when one can. Both paths are bytes as the file system holds
// them, and absolute. An entry is UTF-8 text without control characters, so a path that
// is not would name another file. Desktops look the program up before they
// expand field codes, so a program path with % is never found.
QString xdg_autostart_refusal(const QByteArray& program, const QByteArray& working_directory);

// The entry that starts `program` hidden in the tray (with --protect when
// `protect`), in `working_directory`, where its config.json is. Nothing when
// xdg_autostart_refusal() gives a reason.
std::optional<QByteArray> xdg_autostart_entry(const QByteArray& program, const QByteArray& working_directory,
                                              bool protect);

// Puts `entry` in place atomically, creating missing directories closed to
// others, and reads it back: a success means the file on disk holds exactly
// `entry`.
AutostartOutcome write_xdg_autostart(const QString& directory, const QByteArray& entry);

// Removes the entry; an entry that is already absent is a success too.
AutostartOutcome remove_xdg_autostart(const QString& directory);

} // namespace korvane
