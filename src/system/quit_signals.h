#pragma once

#include <functional>

namespace korvane {

// Turns the system's requests to end the program (SIGINT and SIGTERM, or a
// console close on Windows) into a call of `quit` on the GUI thread, so they
// end the program the way the tray's quit item does. Call once, on the GUI
// thread, after the application object exists.
void install_quit_signals(std::function<void()> quit);

} // namespace korvane
