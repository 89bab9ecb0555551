#pragma once

#include "handover/gui_queue.h"

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QTimer>

namespace korvane {

class ProximityGUI;

// Passes follow each other at least this far apart, so a flood of
// messages costs at most a few window updates a second. A pass that has to
// wait for its turn waits on a timer that runs only then.
constexpr int gui_pass_gap_ms = 50;

// Readings alone wait until this long after the previous pass: the window
// shows the newest reading at most once a second. A phone advertises up to
// ten times a second, and one repaint of the status line costs as much as
// the rest of the work of several readings. Everything else, a lock
// included, keeps the shorter gap above and takes the waiting readings with
// it.
constexpr int gui_reading_gap_ms = 1000;

// One pass of the GUI message poll: carries out every message waiting in
// `queue`, oldest first, on `window`. A message whose handler fails loses
// only itself: the pass ends, and another pass is posted for the rest. No
// pass runs once the window is gone or closed for good (`force_close`).
void process_gui_queue(QPointer<ProximityGUI> window, GuiQueue& queue);

// The GUI thread's side of the queue: a pass runs when messages arrive,
// never on a clock while the queue is empty. It belongs to the window and
// ends with it; from then on nothing is taken from the queue.
class GuiPoll final : public QObject {
public:
    GuiPoll(ProximityGUI& window, GuiQueue& queue);
    ~GuiPoll() override;

    // Whether a pass is waiting for its turn.
    bool pass_pending() const { return gap_.isActive(); }
    // How long until that pass, in milliseconds; -1 when none waits.
    int pass_due_in_ms() const { return gap_.remainingTime(); }

private:
    void on_wake();
    void pass();

    QPointer<ProximityGUI> window_;
    GuiQueue& queue_;
    QTimer gap_;
    QElapsedTimer since_pass_;
};

// Starts the poll for `window`; messages already waiting are taken at once.
GuiPoll& start_gui_poll(ProximityGUI& window, GuiQueue& queue);

} // namespace korvane
