#include "app/controller.h"
#include "app/gui_queue.h"
#include "app/settings.h"
#include "ble/ble_backend.h"
#include "core/log.h"
#include "core/system_clock.h"
#include "system/os_name.h"
#include "system/process_command_runner.h"
#include "system/system_controller.h"

#include <QApplication>
#include <QWidget>

#include <cstdio>
#include <cstdlib>

using namespace korvane;

namespace {

// Quitting waits this long for the worker loop, including a monitor's stop
// that is already under way; a loop held up longer does not keep the
// process alive.
constexpr int quit_bound_ms = 2000;

} // namespace

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Korvane"));

    GuiQueue gui_queue;
    SystemClock clock;
    ProcessCommandRunner runner;
    const auto ble = create_ble_scanner();
    Controller controller(gui_queue, {*ble, clock, [&runner] { lock_system({&os_name, runner}); }});
    controller.worker().start();

    QWidget window;
    window.setWindowTitle(QStringLiteral("Korvane"));
    window.resize(430, 620);
    window.show();

    load_config();
    log_line(QStringLiteral("-> System włączony. Konfiguracja poprzez aplikacje okienkową."));

    const int status = app.exec();

    controller.on_stop_protection();
    controller.worker().request_stop();
    if (!controller.worker().wait(quit_bound_ms)) {
        log_line(QStringLiteral("[Core] Pętla robocza nie zakończyła się w czasie; kończę proces."));
        std::fflush(stdout);
        std::_Exit(status);
    }
    return status;
}
