#pragma once

#include "app/gui_message.h"

#include <QMutex>

#include <deque>
#include <optional>

namespace korvane {

// The process-wide FIFO of messages for the GUI thread. Any thread puts,
// putting never blocks on the GUI thread; only the GUI thread takes.
class GuiQueue {
public:
    void put(GuiMessage message);
    // The oldest message, without waiting; nothing when the queue is empty.
    std::optional<GuiMessage> take();
    bool empty() const;

private:
    mutable QMutex mutex_;
    std::deque<GuiMessage> messages_;
};

} // namespace korvane
