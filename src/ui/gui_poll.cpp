#include "ui/gui_poll.h"

#include "core/log.h"
#include "ui/proximity_gui.h"

#include <QTimer>

#include <exception>

namespace korvane {

namespace {

// One handler per message type; std::visit does not compile without each.
struct Handler {
    ProximityGUI& window;

    void operator()(const DeviceList& list) const { window.update_devices_list(list.names); }
    void operator()(const ScanFailed& failed) const { window.show_scan_failure(failed.error); }
    void operator()(const LiveStatus& status) const
    {
        window.update_live_status(status.smoothed, status.current, status.locked);
    }
    void operator()(const CalibrationResult& result) const
    {
        window.finish_calibration(result.success, result.new_threshold, result.text);
    }
    void operator()(const ScannerError& error) const { window.show_scanner_error(error.error); }
    void operator()(const LockFailed&) const { window.show_lock_failed(); }
    void operator()(const LockUnconfirmed&) const { window.show_lock_unconfirmed(); }
    void operator()(const PauseState& state) const { window.show_pause_state(state); }
    void operator()(const FollowedDevice& followed) const
    {
        window.show_followed_device(followed.target, followed.address, followed.paired);
    }
};

} // namespace

void process_gui_queue(QPointer<ProximityGUI> window, GuiQueue& queue)
{
    if (!window)
        return;
    try {
        // Once the window is closed for good (the program quits), what is
        // left stays in the queue: nothing may start protection again.
        while (!window->is_closed()) {
            std::optional<GuiMessage> message = queue.take();
            if (!message)
                break;
            std::visit(Handler{*window}, *message);
        }
    } catch (const std::exception& error) {
        // The rest waits for a pass of its own, after the log line.
        QMetaObject::invokeMethod(
            window.data(), [window, &queue] { process_gui_queue(window, queue); }, Qt::QueuedConnection);
        log_line(QStringLiteral("[ERROR] %1").arg(log_text(QString::fromUtf8(error.what()))));
    }
}

GuiPoll::GuiPoll(ProximityGUI& window, GuiQueue& queue) : QObject(&window), window_(&window), queue_(queue)
{
    gap_.setSingleShot(true);
    gap_.setTimerType(Qt::PreciseTimer);
    connect(&gap_, &QTimer::timeout, this, &GuiPoll::pass);
    // The wake-up only posts: the pass runs on this object's thread.
    queue_.set_wake([this] { QMetaObject::invokeMethod(this, &GuiPoll::on_wake, Qt::QueuedConnection); });
}

GuiPoll::~GuiPoll()
{
    // Under the queue's lock: once this returns, no thread posts here.
    queue_.set_wake({});
}

void GuiPoll::on_wake()
{
    const int gap = queue_.only_readings() ? gui_reading_gap_ms : gui_pass_gap_ms;
    const qint64 waited = since_pass_.isValid() ? since_pass_.elapsed() : gap;
    if (waited >= gap) {
        gap_.stop();
        pass();
        return;
    }
    // A wake-up for something that may not wait brings a waiting pass forward.
    const int rest = static_cast<int>(gap - waited);
    if (!gap_.isActive() || gap_.remainingTime() > rest)
        gap_.start(rest);
}

void GuiPoll::pass()
{
    since_pass_.start();
    process_gui_queue(window_, queue_);
}

GuiPoll& start_gui_poll(ProximityGUI& window, GuiQueue& queue)
{
    return *new GuiPoll(window, queue);
}

} // namespace korvane
