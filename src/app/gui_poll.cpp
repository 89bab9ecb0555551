/*
 * Carries queued messages to the window on the GUI thread. A single-shot timer starts a pass, the
 * pass drains the queue through handle(), and its end sets the next timer, so passes never
 * overlap. A closing message breaks this chain. The queue is held by reference throughout and must
 * outlive the window's timers.
 */
#include "app/gui_poll.h"

#include "core/log.h"
#include "ui/proximity_gui.h"

#include <QTimer>
#include <QWindow>

#include <exception>

namespace korvane {

namespace {

constexpr int keep_on_top_ms = 100;

enum class Outcome { handled, window_closed };

template <typename T>
const T* argument_as(const GuiMessage& message)
{
    // Null when the variant holds another type; handle() then skips the message instead of
    // throwing.
    return std::get_if<T>(&message.argument);
}

Outcome handle(ProximityGUI& window, const GuiMessage& message)
{
    if (message.kind == GuiMessage::deiconify_kind) {
        deiconify(window);
    } else if (message.kind == GuiMessage::update_devices_kind) {
        if (const auto* names = argument_as<QStringList>(message))
            window.update_devices_list(*names);
    } else if (message.kind == GuiMessage::scan_failed_kind) {
        if (const auto* error = argument_as<BleError>(message))
            window.show_scan_failure(*error);
    } else if (message.kind == GuiMessage::update_live_status_kind) {
        if (const auto* status = argument_as<LiveStatus>(message))
            window.update_live_status(status->smoothed, status->current, status->locked);
    } else if (message.kind == GuiMessage::toggle_protection_kind) {
        window.toggle_protection();
    } else if (message.kind == GuiMessage::calibration_done_kind) {
        if (const auto* result = argument_as<CalibrationResult>(message))
            window.finish_calibration(result->success, result->new_threshold, result->text);
    } else if (message.kind == GuiMessage::scanner_error_kind) {
        if (const auto* error = argument_as<BleError>(message))
            window.show_scanner_error(*error);
    } else if (message.kind == GuiMessage::lock_failed_kind) {
        window.show_lock_failed();
    } else if (message.kind == GuiMessage::force_close_kind) {
        // The result ends the pass at once: messages still queued stay there, and no further pass
        // is set.
        window.force_close();
        return Outcome::window_closed;
    }
    // Any other kind is dropped without a word.
    return Outcome::handled;
}

void schedule_pass(const QPointer<ProximityGUI>& window, GuiQueue& queue)
{
    // The window is the timer's context: no pass outlives it.
    QTimer::singleShot(gui_poll_interval_ms, window.data(), [window, &queue] { process_gui_queue(window, queue); });
}

} // namespace

void process_gui_queue(QPointer<ProximityGUI> window, GuiQueue& queue)
{
    if (!window)
        return;
    try {
        // Messages put while the pass runs are taken in it too, as the loop ends only on an empty
        // queue.
        while (std::optional<GuiMessage> message = queue.take()) {
            if (handle(*window, *message) == Outcome::window_closed)
                return;
        }
    } catch (const std::exception& error) {
        // Set before the logging, so the poll goes on even if that throws. Messages behind the
        // failed one wait for this next pass, 100 ms later.
        schedule_pass(window, queue);
        log_line(QStringLiteral("[ERROR] %1").arg(log_text(QString::fromUtf8(error.what()))));
        return;
    }
    schedule_pass(window, queue);
}

void start_gui_poll(QPointer<ProximityGUI> window, GuiQueue& queue)
{
    schedule_pass(window, queue);
}

void deiconify(QWidget& window)
{
    // Showing comes first: a widget never shown may have no native window yet, and the hint below
    // would then be skipped.
    window.showNormal();
    window.raise();
    window.activateWindow();
    // The hint goes to the native window only. Changing the widget's own
    // flags would destroy and re-create its native window: the window would
    // vanish for a moment right after coming back, and lose the focus.
    const auto keep_on_top = [](QWidget& target, bool on) {
        if (QWindow* native = target.windowHandle())
            native->setFlag(Qt::WindowStaysOnTopHint, on);
    };
    keep_on_top(window, true);
    // With the window as context, the timer is dropped if the window is destroyed first, so the
    // captured reference is never used after that.
    QTimer::singleShot(keep_on_top_ms, &window, [&window, keep_on_top] { keep_on_top(window, false); });
}

} // namespace korvane
