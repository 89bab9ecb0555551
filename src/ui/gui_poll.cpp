#include "handover/gui_poll.h"

#include "core/log.h"
#include "ui/proximity_gui.h"

#include <QGuiApplication>
#include <QTimer>
#include <QWindow>

#include <exception>

namespace korvane {

namespace {

constexpr int keep_on_top_ms = 100;
// A window hidden and shown again at once is not mapped anew.
constexpr int remap_gap_ms = 200;

void bring_forward(QWidget& window)
{
    window.showNormal();
    window.raise();
    window.activateWindow();
}

void deiconify_on_wayland(QWidget& window, const QByteArray& activation_token)
{
    if (!activation_token.isEmpty())
        qputenv("XDG_ACTIVATION_TOKEN", activation_token);
    if (qEnvironmentVariableIsSet("XDG_ACTIVATION_TOKEN")) {
        // Qt sends the token with the activation and removes it; one it did
        // not send would be stale at the next request, and must not reach
        // the lock commands either.
        bring_forward(window);
        qunsetenv("XDG_ACTIVATION_TOKEN");
        return;
    }
    if (!window.isVisible()) {
        bring_forward(window);
        return;
    }
    // In front with the focus already: mapping it anew would only flicker.
    if (window.isActiveWindow())
        return;
    window.hide();
    QTimer::singleShot(remap_gap_ms, &window, [&window] { bring_forward(window); });
}

enum class Outcome { handled, window_closed };

template <typename T>
const T* argument_as(const GuiMessage& message)
{
    return std::get_if<T>(&message.argument);
}

Outcome handle(ProximityGUI& window, const GuiMessage& message)
{
    switch (message.kind) {
    case GuiMessage::Kind::deiconify:
        if (const auto* token = argument_as<ActivationToken>(message))
            deiconify(window, token->value);
        else
            deiconify(window);
        break;
    case GuiMessage::Kind::update_devices:
        if (const auto* names = argument_as<QStringList>(message))
            window.update_devices_list(*names);
        break;
    case GuiMessage::Kind::scan_failed:
        if (const auto* error = argument_as<BleError>(message))
            window.show_scan_failure(*error);
        break;
    case GuiMessage::Kind::update_live_status:
        if (const auto* status = argument_as<LiveStatus>(message))
            window.update_live_status(status->smoothed, status->current, status->locked);
        break;
    case GuiMessage::Kind::toggle_protection:
        window.toggle_protection();
        break;
    case GuiMessage::Kind::calibration_done:
        if (const auto* result = argument_as<CalibrationResult>(message))
            window.finish_calibration(result->success, result->new_threshold, result->text);
        break;
    case GuiMessage::Kind::scanner_error:
        if (const auto* error = argument_as<BleError>(message))
            window.show_scanner_error(*error);
        break;
    case GuiMessage::Kind::lock_failed:
        window.show_lock_failed();
        break;
    case GuiMessage::Kind::lock_unconfirmed:
        window.show_lock_unconfirmed();
        break;
    case GuiMessage::Kind::force_close:
        window.force_close();
        return Outcome::window_closed;
    }
    // A kind outside the list is dropped without a word.
    return Outcome::handled;
}

} // namespace

void process_gui_queue(QPointer<ProximityGUI> window, GuiQueue& queue)
{
    if (!window)
        return;
    try {
        while (std::optional<GuiMessage> message = queue.take()) {
            if (handle(*window, *message) == Outcome::window_closed)
                return;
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

void deiconify(QWidget& window, const QByteArray& activation_token)
{
    if (QGuiApplication::platformName().startsWith(QLatin1String("wayland"))) {
        deiconify_on_wayland(window, activation_token);
        return;
    }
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
    QTimer::singleShot(keep_on_top_ms, &window, [&window, keep_on_top] { keep_on_top(window, false); });
}

} // namespace korvane
