/*
 * Passes messages to the GUI thread under one mutex, with two flags that limit wake-ups. put() and
 * set_wake() raise the flags, and only a take() that finds the queue empty, or a new wake
 * function, clears them, so the reader must take until it gets nothing.
 */
#include "handover/gui_queue.h"

#include <algorithm>

namespace korvane {

namespace {

bool is_live_status(const GuiMessage& message)
{
    return std::holds_alternative<LiveStatus>(message);
}

bool is_reading(const GuiMessage& message)
{
    const auto* status = std::get_if<LiveStatus>(&message);
    return status && !status->locked;
}

bool all_readings(const std::deque<GuiMessage>& messages)
{
    return std::all_of(messages.begin(), messages.end(), is_reading);
}

} // namespace

void GuiQueue::put(GuiMessage message)
{
    QMutexLocker lock(&mutex_);
    const bool reading = is_reading(message);
    // A locked status also replaces a waiting reading, and the reverse.
    if (is_live_status(message) && !messages_.empty() && is_live_status(messages_.back()))
        messages_.back() = std::move(message);
    else
        messages_.push_back(std::move(message));
    // Reading, reading, DeviceList, LockFailed put in a row wake on the first and the third only.
    if (wake_ && (!woken_ || (!reading && !woken_for_other_))) {
        woken_ = true;
        woken_for_other_ = woken_for_other_ || !reading;
        wake_();
    }
}

std::optional<GuiMessage> GuiQueue::take()
{
    QMutexLocker lock(&mutex_);
    if (messages_.empty()) {
        woken_ = false;
        woken_for_other_ = false;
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

bool GuiQueue::only_readings() const
{
    QMutexLocker lock(&mutex_);
    // The empty check is needed because all_of is true for an empty queue.
    return !messages_.empty() && all_readings(messages_);
}

void GuiQueue::set_wake(Wake wake)
{
    QMutexLocker lock(&mutex_);
    wake_ = std::move(wake);
    woken_ = false;
    woken_for_other_ = false;
    if (wake_ && !messages_.empty()) {
        woken_ = true;
        woken_for_other_ = !all_readings(messages_);
        wake_();
    }
}

} // namespace korvane
