#include "app/gui_queue.h"

namespace korvane {

void GuiQueue::put(GuiMessage message)
{
    QMutexLocker lock(&mutex_);
    messages_.push_back(std::move(message));
}

std::optional<GuiMessage> GuiQueue::take()
{
    QMutexLocker lock(&mutex_);
    if (messages_.empty())
        return std::nullopt;
    GuiMessage message = std::move(messages_.front());
    messages_.pop_front();
    return message;
}

bool GuiQueue::empty() const
{
    QMutexLocker lock(&mutex_);
    return messages_.empty();
}

} // namespace korvane
