/*
 * A mutex-guarded queue that merges adjacent live statuses and wakes its reader once per batch.
 */
#include "app/gui_queue.h"

namespace korvane {

namespace {

bool is_live_status(const GuiMessage& message)
{
    return message.kind == GuiMessage::Kind::update_live_status;
}

} // namespace

void GuiQueue::put(GuiMessage message)
{
    QMutexLocker lock(&mutex_);
    // Only neighbours merge: two statuses in a row leave the newer, but with a lock failure
    // between them both stay, in order.
    if (is_live_status(message) && !messages_.empty() && is_live_status(messages_.back()))
        messages_.back() = std::move(message);
    else
        messages_.push_back(std::move(message));
    if (wake_ && !woken_) {
        woken_ = true;
        wake_();
    }
}

std::optional<GuiMessage> GuiQueue::take()
{
    QMutexLocker lock(&mutex_);
    if (messages_.empty()) {
        // Only finding the queue empty re-arms the wake, so a reader must take until nothing comes
        // back.
        woken_ = false;
        return std::nullopt;
    }
    GuiMessage message = std::move(messages_.front());
    messages_.pop_front();
    return message;
}

bool GuiQueue::empty() const
{
    QMutexLocker lock(&mutex_);
    return messages_.empty();
}

void GuiQueue::set_wake(Wake wake)
{
    QMutexLocker lock(&mutex_);
    wake_ = std::move(wake);
    woken_ = false;
    if (wake_ && !messages_.empty()) {
        woken_ = true;
        // Called with the mutex held: the callback must not use this queue.
        wake_();
    }
}

} // namespace korvane
