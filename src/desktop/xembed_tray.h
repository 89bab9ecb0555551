#pragma once

namespace korvane {

// Whether an X11 tray of the old kind (XEmbed, a window that owns the
// screen's _NET_SYSTEM_TRAY selection) is there; false off X11. Asked
// without Qt's tray icon, which would keep its first answer for the run.
bool xembed_tray_present();

} // namespace korvane
