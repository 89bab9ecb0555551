#pragma once

#include "app/command_line.h"

#include <optional>

namespace korvane {

// Does what the command line asks instead of starting the program: help,
// version, refused arguments and --autostart. Returns the exit status then,
// or nothing when the program is to start. Opens no window, claims no
// single-copy lock and connects to no bus.
std::optional<int> run_early_action(const CommandLine& command_line, int& argc, char** argv);

} // namespace korvane
