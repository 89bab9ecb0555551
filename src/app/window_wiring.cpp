/*
 * Connects the window, the tray and the controller through callbacks. The window calls the
 * controller, while pause, resume and stop from the tray go through the window, so both show one
 * state. Tray hooks hold the window by QPointer, null once it is destroyed; the controller is held
 * by reference and must outlive them.
 */
#include "app/window_wiring.h"

#include "app/controller.h"
#include "ui/deiconify.h"
#include "ui/proximity_gui.h"

namespace korvane {

ProximityGUI* make_main_window(Controller& controller, std::function<void()> after_change)
{
    auto* window = new ProximityGUI(
        [&controller, after_change](const QStringList& targets, int threshold, double timeout) {
            controller.on_start_protection(targets, threshold, timeout);
            after_change();
        },
        [&controller, after_change] {
            controller.on_stop_protection();
            after_change();
        },
        [&controller] { controller.on_scan_requested(); },
        [&controller](const QString& target) { controller.on_start_calibration(target); });
    window->set_pause_callbacks([&controller](std::optional<double> seconds) { controller.on_pause_protection(seconds); },
                                [&controller] { controller.on_resume_protection(); });
    return window;
}

Tray::PauseHooks tray_pause_hooks(const QPointer<ProximityGUI>& window)
{
    return {
        [window](std::optional<double> seconds) {
            if (window)
                window->pause_protection(seconds);
        },
        [window] {
            if (window)
                window->resume_protection();
        },
    };
}

void tray_follows_window(Tray& tray, ProximityGUI& window)
{
    // Both are held by reference, so the tray must outlive the window's last report of a change.
    const auto follow = [&tray, &window] {
        tray.show_protection(window.is_active(), window.pause_text(), window.can_pause());
    };
    window.set_on_protection_change(follow);
    // Without this first call the tray would show the current state only after the next change.
    follow();
}

Tray::Hooks tray_hooks(const QPointer<ProximityGUI>& window, Controller& controller)
{
    return {
        [window] {
            if (window)
                deiconify(*window);
        },
        // Only ever a stop, at once: the window shows it and tells the
        // controller, however often the item is chosen.
        [window, &controller] {
            if (window)
                window->stop_protection();
            else
                controller.on_stop_protection();
        },
        [window, &controller] {
            // Protection is stopped first: once the worker loop is stopping, it drops operations
            // it has not begun, so one submitted after the stop request would not run.
            controller.on_stop_protection();
            controller.worker().request_stop();
            if (window)
                window->force_close();
        },
    };
}

} // namespace korvane
