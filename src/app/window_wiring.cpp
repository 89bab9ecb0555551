#include "app/window_wiring.h"

#include "app/controller.h"
#include "ui/deiconify.h"
#include "ui/proximity_gui.h"

namespace korvane {

ProximityGUI* make_main_window(Controller& controller, std::function<void()> after_change)
{
    return new ProximityGUI(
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
            controller.on_stop_protection();
            controller.worker().request_stop();
            if (window)
                window->force_close();
        },
    };
}

} // namespace korvane
