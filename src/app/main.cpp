#include "app/command_line.h"
#include "app/controller.h"
#include "app/early_actions.h"
#include "app/window_wiring.h"
#include "ble/ble_backend.h"
#include "core/log.h"
#include "core/system_clock.h"
#include "desktop/display_loss_exit.h"
#include "desktop/display_supervisor.h"
#include "desktop/platform_environment.h"
#include "desktop/session_bus_gate.h"
#include "desktop/session_bus_probe.h"
#include "desktop/single_instance.h"
#include "desktop/tray.h"
#include "desktop/tray_host_watch.h"
#include "desktop/window_state_watch.h"
#include "handover/gui_queue.h"
#include "lock/system_lock.h"
#include "settings/settings.h"
#include "system/process_groups.h"
#include "system/quit_signals.h"
#include "ui/deiconify.h"
#include "ui/gui_poll.h"
#include "ui/proximity_gui.h"
#include "ui/resource_dir.h"
#include "ui/theme.h"

#include <QApplication>
#include <QPointer>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

using namespace korvane;

namespace {

// Quitting waits this long for the worker loop, including a monitor's stop
// that is already under way; a loop held up longer does not keep the
// process alive.
constexpr int quit_bound_ms = 2000;

// How long the start waits for the session bus's first answer before the
// window is made. A bus that works answers within milliseconds; one that
// has not answered by then counts as stalled, and the start goes on
// without it.
constexpr int session_bus_answer_ms = 1000;

} // namespace

int main(int argc, char* argv[])
{
    // Help, version, mistakes and --autostart end here, before any window,
    // lock or bus connection.
    CommandLine command_line = parse_command_line(command_line_arguments(argc, argv));
    if (const auto status = run_early_action(command_line, argc, argv))
        return *status;

    // Where the display can go away under a running session, this process
    // only watches the copy that does the work, and starts it again.
    if (const auto status = run_display_supervisor(argv))
        return *status;
    SupervisorLink supervisor = SupervisorLink::from_environment();
    // A copy started after one that the display took down carries on as
    // that one was.
    if (const auto resume = supervisor.resume()) {
        command_line.protect = resume->protect;
        command_line.hidden = resume->hidden;
        log_line(QStringLiteral("[Core] Wznawiam po utracie ekranu: %1.").arg(describe_state(*resume)));
    }

    // Before any window exists, so the shell groups the windows under it.
    set_application_identity();
    set_platform_defaults();
    // Qt asks the session bus while the application object is made, and
    // would wait on one that has stopped answering for as long as it stays
    // silent: asked first, a stalled bus keeps Qt off it for this run.
    const QString bus_address = session_bus_address();
    const bool bus_answers = bus_address.isEmpty() || session_bus_answers(bus_address, session_bus_answer_ms);
    std::optional<PlatformOffTheSessionBus> platform_off_the_bus;
    if (!bus_answers)
        platform_off_the_bus.emplace();
    auto start_guard = std::make_unique<DisplayStartGuard>();
    QApplication app(argc, argv);
    start_guard.reset();
    platform_off_the_bus.reset();
    QApplication::setApplicationName(QStringLiteral("Korvane"));
    // Ties the windows to the launcher, so that desktops show its icon.
    QGuiApplication::setDesktopFileName(QStringLiteral(KORVANE_APP_ID));
    // The program ends when the main window is destroyed, not when the last
    // window is hidden.
    QApplication::setQuitOnLastWindowClosed(false);

    // Asked now, so that its answer is in by the time the window is made;
    // a bus that has already kept silent for its second counts as stalled
    // at once, and is still heard later.
    SessionBusGate session_bus(bus_address, bus_answers ? session_bus_answer_ms : 0);

    GuiQueue gui_queue;

    // A second copy would watch and lock as well, and overwrite the
    // settings: it shows the running copy's window instead, and ends.
    // Without a private directory a second copy could not be kept out, so
    // the program does not start; the reason is logged.
    const QString runtime_directory = SingleInstance::default_directory();
    if (runtime_directory.isEmpty())
        return 1;
    SingleInstance single_instance(runtime_directory);
    // Later copies' requests arrive on this thread and go to the window; one
    // that comes before the window exists is kept for it.
    QPointer<ProximityGUI> app_gui;
    std::optional<QByteArray> early_show;
    if (!single_instance.claim([&app_gui, &early_show](const QByteArray& token) {
            if (app_gui)
                deiconify(*app_gui, token);
            else
                early_show = token;
        }))
        return 0;

    // The one real clock, which the backend and the window use as well.
    SystemClock& clock = system_clock();
    const auto ble = create_ble_scanner();
    // The lock commands still running when the program quits are ended
    // with it, even if the worker loop is held up.
    ProcessGroups lock_commands;
    Controller controller(gui_queue, {*ble, clock, [&clock, &lock_commands, &session_bus] {
                                          SystemLockSetup setup = SystemLockSetup::real();
                                          setup.process_groups = &lock_commands;
                                          // Until the session bus has answered, the lock and its
                                          // notice go without it rather than wait for it.
                                          setup.session_bus = [&session_bus] { return session_bus.connection(); };
                                          return make_system_lock(clock, std::move(setup));
                                      }});
    controller.worker().start();
    // From here on the worker thread runs: an exit() from Qt on a broken
    // display connection ends the process at once, with what it must not
    // leave behind.
    arm_display_loss_exit([&lock_commands] { lock_commands.terminate_all(); });

    // The first widget makes Qt's accessibility bridge, which asks the
    // session bus and waits for its answer.
    if (!session_bus.wait())
        keep_accessibility_off_the_session_bus();

    // The state a copy started after a lost display resumes: protection as
    // the window shows it, and whether the window is out of sight.
    const auto report_state = [&app_gui, &supervisor] {
        if (app_gui)
            supervisor.report({app_gui->is_active(), !app_gui->isVisible() || app_gui->isMinimized()});
    };
    // Reported once the window has taken the start or the stop.
    const auto report_state_later = [&app, report_state] { QTimer::singleShot(0, &app, report_state); };
    app_gui = make_main_window(controller, report_state_later);
    QObject::connect(app_gui.data(), &QObject::destroyed, &app, &QCoreApplication::quit);
    watch_window_state(*app_gui, report_state);
    start_gui_poll(*app_gui, gui_queue);
    if (early_show) {
        // After the start below has placed the window.
        QMetaObject::invokeMethod(
            app_gui.data(), [&app_gui, token = *early_show] { deiconify(*app_gui, token); }, Qt::QueuedConnection);
    }

    app_gui->apply_settings(load_config());

    Tray tray(resource_directory(), tray_hooks(app_gui, controller), tray_pause_hooks(app_gui));
    tray_follows_window(tray, *app_gui);
    // Closing the window hides it to the tray. Without a tray nothing could
    // bring a hidden window back, so it is minimised to the taskbar instead.
    bool in_tray = false;
    app_gui->set_on_hide_callback([&app_gui, &in_tray] {
        if (!app_gui)
            return;
        if (in_tray)
            app_gui->hide();
        else
            app_gui->showMinimized();
    });
    install_quit_signals([&tray] { tray.on_tray_exit(); });

    // Started hidden (as at login), the window waits in the tray; without
    // a tray nothing could bring it up, so it shows as usual. A panel that
    // starts later, or comes back after a restart, gets the icon then, and
    // closing hides to the tray from then on; while it is gone, closing
    // minimises, and a window hidden in it comes to the taskbar.
    std::unique_ptr<TrayHostWatch> tray_hosts;
    bool tray_answered = false;
    bool tray_through_host = false;
    const auto on_tray_host = [&](bool host) {
        const bool first = !tray_answered;
        tray_answered = true;
        if (host && !in_tray) {
            in_tray = tray.setup_tray(true);
            tray_through_host = in_tray;
            if (in_tray && !first)
                log_line(QStringLiteral("[Core] Zasobnik systemowy jest dostępny: zamknięcie okna chowa je teraz do "
                                        "zasobnika."));
        } else if (!host && first) {
            // An X11 tray of the old kind, or none.
            in_tray = tray.setup_tray(false);
        } else if (!host && in_tray && tray_through_host) {
            in_tray = false;
            log_line(QStringLiteral("[Core] Zasobnik systemowy zniknął: zamknięcie okna minimalizuje je, dopóki "
                                    "zasobnik nie wróci."));
            if (app_gui && !app_gui->isVisible())
                app_gui->showMinimized();
        }
        if (first && command_line.hidden && !in_tray && app_gui)
            app_gui->show();
    };
    const auto place_in_tray = [&] {
        tray_hosts = std::make_unique<TrayHostWatch>(session_bus.connection(), on_tray_host);
    };
    // The tray asks the session bus whether a tray exists and loads its
    // image; the first frame needs neither. A window shown at start comes
    // first, and the tray follows as soon as the event loop runs. On a
    // session bus that has not answered, the tray waits for its answer, and
    // a hidden window shows meanwhile; protection waits for neither.
    const auto finish_start = [&] {
        // --protect presses the window's button; without a device in
        // config.json protection cannot start, and the window shows why.
        if (command_line.protect) {
            app_gui->toggle_protection();
            if (!app_gui->is_active())
                app_gui->show();
        }
        if (session_bus.open()) {
            place_in_tray();
        } else {
            QObject::connect(&session_bus, &SessionBusGate::opened, &tray, place_in_tray);
            if (command_line.hidden)
                app_gui->show();
        }
        log_line(QStringLiteral("-> System włączony. Konfiguracja poprzez aplikacje okienkową."));
        // The launcher's token was for the start: a stale one would make a
        // later show fail on Wayland, and lock commands need none.
        qunsetenv("XDG_ACTIVATION_TOKEN");
        report_state();
        supervisor.report_up();
    };
    if (command_line.hidden) {
        finish_start();
    } else {
        app_gui->show();
        QTimer::singleShot(0, app_gui.data(), finish_start);
    }

    const int status = app.exec();
    disarm_display_loss_exit();

    // The quit item has asked the worker loop to stop; give a monitor's stop
    // under way its bounded time, and leave no lock command behind.
    if (!controller.shut_down([&lock_commands] { lock_commands.terminate_all(); }, quit_bound_ms)) {
        log_line(QStringLiteral("[Core] Pętla robocza nie zakończyła się w czasie; kończę proces."));
        std::fflush(stdout);
        std::_Exit(status);
    }
    return status;
}
