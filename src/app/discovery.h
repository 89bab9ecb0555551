#pragma once

#include <QList>
#include <QStringList>

#include <optional>

namespace korvane {

// How long one discovery listens, in seconds.
constexpr double DISCOVERY_SECONDS = 5.0;

// The names a discovery offers the user: present and not empty, each once
// (exact equality), in ascending order of Unicode code points, so "A" and
// "Z" come before "a", and letters outside ASCII after all of them.
QStringList device_names(const QList<std::optional<QString>>& seen);

} // namespace korvane
