#include "desktop/xembed_tray.h"

// No X11 here.

namespace korvane {

bool xembed_tray_present()
{
    return false;
}

} // namespace korvane
