#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

namespace korvane {

// Resolved against the current working directory at every read and write.
inline const QString CONFIG_FILE = QStringLiteral("config.json");

// The most devices a settings file may list under `targets`.
inline constexpr qsizetype max_targets = 8;

// The settings with which protection was last started.
struct SettingsRecord {
    QString target;
    int threshold = 0;
    double timeout = 0.0;
    // Every trusted device, `target` first, when there are more than one;
    // a program that knows only `target` still follows the first.
    QStringList targets = {};
};

// What a settings file yielded; a key that is missing or unusable is unset.
struct LoadedSettings {
    std::optional<QString> target;
    std::optional<double> threshold;
    std::optional<double> timeout;
    // The list of names under `targets`, repeats collapsed.
    std::optional<QStringList> targets = {};

    bool operator==(const LoadedSettings&) const = default;
};

// Reads the settings file. No file gives an empty record silently; a file
// that cannot be read or parsed gives an empty record and one log line, and
// each member of the wrong type is logged and left out. Only a regular file
// of at most 64 KiB is read, and a target longer than a BLE name can be
// (248 bytes of UTF-8) is logged and left out. A `targets` that is not a
// list of at most max_targets such names is logged and left out whole.
LoadedSettings load_config(const QString& path = CONFIG_FILE);

// Replaces the settings file as a whole, atomically: a failed save leaves
// the previous file intact and logs one line. Returns whether it saved.
bool save_config(const SettingsRecord& config, const QString& path = CONFIG_FILE);

// The file's exact bytes: one line of pure ASCII, keys in order, e.g.
// {"target": "Phone", "threshold": -70, "timeout": 1.0}
// and with more than one device, a fourth key:
// {"target": "Phone", "threshold": -70, "timeout": 1.0, "targets": ["Phone", "Watch"]}
QByteArray format_config(const SettingsRecord& config);

} // namespace korvane
