#pragma once

#include "desktop/tray.h"

#include <QPointer>

#include <functional>

namespace korvane {

class Controller;
class ProximityGUI;

// The main window with its buttons tied to the controller. `after_change`
// runs once a start or a stop from the window has been taken. The window
// destroys itself when it is closed for good.
ProximityGUI* make_main_window(Controller& controller, std::function<void()> after_change);

// The tray's items on the GUI thread, as the program wires them: "show"
// brings `window` back, "stop" is the window's own stop (the controller's
// once the window is gone), "quit" stops protection and the worker loop and
// closes the window for good.
Tray::Hooks tray_hooks(const QPointer<ProximityGUI>& window, Controller& controller);

// The tray's pause and resume items: the window's own, so that both show
// the same pause.
Tray::PauseHooks tray_pause_hooks(const QPointer<ProximityGUI>& window);

// The tray's menu and tooltip follow protection as the window shows it.
void tray_follows_window(Tray& tray, ProximityGUI& window);

} // namespace korvane
