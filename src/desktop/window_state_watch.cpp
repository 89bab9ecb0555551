/*
 * Reports changes of a window's visibility or state through an event filter. The filter only
 * observes: it queues the callback for a later turn of the event loop and lets the event go on to
 * the window.
 */
#include "desktop/window_state_watch.h"

#include <QEvent>
#include <QMetaObject>
#include <QWidget>

namespace korvane {

namespace {

class WindowStateWatch final : public QObject {
public:
    WindowStateWatch(QWidget& window, std::function<void()> changed)
        : QObject(&window), changed_(std::move(changed))
    {
        window.installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        switch (event->type()) {
        case QEvent::Show:
        case QEvent::Hide:
        case QEvent::WindowStateChange:
            // The event comes before the widget's own state follows it.
            QMetaObject::invokeMethod(this, [this] { changed_(); }, Qt::QueuedConnection);
            break;
        default:
            break;
        }
        return QObject::eventFilter(watched, event);
    }

private:
    std::function<void()> changed_;
};

} // namespace

void watch_window_state(QWidget& window, std::function<void()> changed)
{
    // Not leaked: the window is the parent and deletes the watch with itself.
    new WindowStateWatch(window, std::move(changed));
}

} // namespace korvane
