#pragma once

#include <functional>

namespace korvane {

// Qt's X11 and Wayland platforms end the program with exit() when the
// connection to the display breaks, on the GUI thread, while the worker
// thread still runs: exit() would then destroy the static objects that
// thread is using, and the program could crash on its way out. Armed, such an
// exit logs the loss, runs `last_words` and ends the process at once with
// display_lost_status, before any static object is destroyed.
//
// Call both on the GUI thread; disarm before the program's own end.
void arm_display_loss_exit(std::function<void()> last_words);
void disarm_display_loss_exit();

// Qt ends a start that cannot reach its display with qFatal(), which aborts
// and leaves a core dump behind (a display that is going away as the
// program starts, or none at all). While this lives, such an end prints
// Qt's words, logs, and ends with display_lost_status instead. Made and
// ended on the GUI thread, around the application object's construction.
class DisplayStartGuard {
public:
    DisplayStartGuard();
    ~DisplayStartGuard();
    DisplayStartGuard(const DisplayStartGuard&) = delete;
    DisplayStartGuard& operator=(const DisplayStartGuard&) = delete;
};

} // namespace korvane
