#include "app/discovery.h"

#include <algorithm>

namespace korvane {

QStringList device_names(const QList<std::optional<QString>>& seen)
{
    QStringList names;
    for (const auto& name : seen)
        if (name && !name->isEmpty() && !names.contains(*name))
            names << *name;
    // QString compares UTF-16 units, which misplaces characters above U+FFFF
    // against those from U+E000 up; code points do not.
    std::sort(names.begin(), names.end(),
              [](const QString& a, const QString& b) { return a.toUcs4() < b.toUcs4(); });
    return names;
}

} // namespace korvane
