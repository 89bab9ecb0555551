#pragma once

#include "app/gui_queue.h"

#include <QPointer>

class QWidget;

namespace korvane {

class ProximityGUI;

// How often the GUI thread looks at the GUI queue.
constexpr int gui_poll_interval_ms = 100;

// One pass of the GUI message poll: carries out every message waiting in
// `queue`, oldest first, on `window`, then sets the next pass. It sets the
// next pass before an error leaves a pass, so a failed message loses only
// itself; no pass runs once the window is gone or closed by "force_close".
void process_gui_queue(QPointer<ProximityGUI> window, GuiQueue& queue);

// Sets the first pass, one interval from now.
void start_gui_poll(QPointer<ProximityGUI> window, GuiQueue& queue);

// Brings a window back: shown, raised, and kept on top for a moment.
void deiconify(QWidget& window);

} // namespace korvane
