#pragma once

namespace korvane {

// The lengths of a pause of protection that the window and the tray offer,
// in seconds; the third choice lasts until the user resumes.
inline constexpr double PAUSE_SHORT_SECONDS = 15 * 60;
inline constexpr double PAUSE_LONG_SECONDS = 60 * 60;

} // namespace korvane
