/*
 * Answers nothing where there is no macOS session to ask.
 */
#include "lock/macos_lock.h"

namespace korvane {

std::optional<bool> macos_screen_locked()
{
    return std::nullopt;
}

} // namespace korvane
