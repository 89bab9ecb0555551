#pragma once

#include "handover/gui_message.h"

#include <QMutex>

#include <deque>
#include <functional>
#include <optional>

namespace korvane {

// The process-wide FIFO of messages for the GUI thread. Any thread puts,
// putting never blocks on the GUI thread; only the GUI thread takes.
//
// The GUI thread is woken only when there is work: the first message put
// into a queue whose reader has seen it empty calls the wake-up, and later
// ones do not until the reader has drained the queue again. The one
// exception is the first message that is not a reading: the reader may be
// letting readings wait for their slower turn, and this one may not wait.
//
// A reading is the live status of a device that is heard (not locked).
class GuiQueue {
public:
    using Wake = std::function<void()>;

    // A live status put right behind another one replaces it: the window
    // shows only the newest, and a burst of readings costs one update.
    // Every other message keeps its place, so the order of what the window
    // shows does not change.
    void put(GuiMessage message);
    // The oldest message, without waiting; nothing when the queue is empty.
    // Finding it empty re-arms the wake-up.
    std::optional<GuiMessage> take();
    bool empty() const;
    // Whether every waiting message is a reading (false when none waits).
    bool only_readings() const;

    // Called on the putting thread, under the queue's lock: it must only
    // post (never take), and it is never called once replaced. If messages
    // already wait, it is called at once. An empty function stops wake-ups.
    void set_wake(Wake wake);

private:
    mutable QMutex mutex_;
    std::deque<GuiMessage> messages_;
    Wake wake_;
    // A wake-up went out and the reader has not yet found the queue empty.
    bool woken_ = false;
    // That wake-up, or a later one, was for a message that is not a reading.
    bool woken_for_other_ = false;
};

} // namespace korvane
