#include "lock/macos_lock.h"

#include <CoreFoundation/CoreFoundation.h>
#include <CoreGraphics/CoreGraphics.h>

namespace korvane {

std::optional<bool> macos_screen_locked()
{
    // Null outside a window-server session (over ssh, say).
    CFDictionaryRef session = CGSessionCopyCurrentDictionary();
    if (!session)
        return std::nullopt;
    // The key is there only while the screen is locked.
    std::optional<bool> locked = false;
    const void* value = CFDictionaryGetValue(session, CFSTR("CGSSessionScreenIsLocked"));
    if (value) {
        if (CFGetTypeID(value) == CFBooleanGetTypeID())
            locked = CFBooleanGetValue(static_cast<CFBooleanRef>(value));
        else
            locked = std::nullopt;
    }
    CFRelease(session);
    return locked;
}

} // namespace korvane
