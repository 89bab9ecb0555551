#pragma once

#include <QString>

namespace korvane {

// The operating system's own name: "Windows", "Darwin", "Linux", or whatever
// another system calls itself.
QString os_name();

} // namespace korvane
