#pragma once

#include <optional>

namespace korvane {

// Whether the macOS login session's screen is locked, from the window
// server's session dictionary; nothing when there is no such session (or
// this is not macOS).
std::optional<bool> macos_screen_locked();

} // namespace korvane
