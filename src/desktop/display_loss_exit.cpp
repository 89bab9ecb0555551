#include "desktop/display_loss_exit.h"

#include "core/log.h"
#include "desktop/supervised_state.h"

#include <QtGlobal>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace korvane {

namespace {

// exit() destroys the calling thread's thread-local objects before any
// static one and before any function given to atexit(), whenever those were
// registered; the watch below is such an object of the GUI thread.
std::atomic<bool> armed{false};

std::function<void()>& last_words()
{
    static std::function<void()> words;
    return words;
}

struct ExitWatch {
    ExitWatch() = default;
    ExitWatch(const ExitWatch&) = delete;
    ExitWatch& operator=(const ExitWatch&) = delete;
    ~ExitWatch()
    {
        if (!armed.exchange(false))
            return;
        log_line(QStringLiteral("[Core] Połączenie z ekranem zostało zerwane; Korvane kończy pracę."));
        if (last_words())
            last_words()();
        std::fflush(nullptr);
        std::_Exit(display_lost_status);
    }
};

// The handler Qt had before the guard's: only a function pointer can be
// installed, so it is kept here.
QtMessageHandler handler_before_start = nullptr;

void on_start_message(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (type != QtFatalMsg) {
        if (handler_before_start)
            handler_before_start(type, context, message);
        else
            std::fprintf(stderr, "%s\n", qPrintable(message));
        return;
    }
    std::fprintf(stderr, "%s\n", qPrintable(message));
    log_line(QStringLiteral("[Core] Nie można połączyć się z ekranem; Korvane kończy pracę."));
    std::fflush(nullptr);
    std::_Exit(display_lost_status);
}

} // namespace

DisplayStartGuard::DisplayStartGuard()
{
    handler_before_start = qInstallMessageHandler(on_start_message);
}

DisplayStartGuard::~DisplayStartGuard()
{
    qInstallMessageHandler(handler_before_start);
}

void arm_display_loss_exit(std::function<void()> words)
{
    [[maybe_unused]] static thread_local ExitWatch watch;
    last_words() = std::move(words);
    armed = true;
}

void disarm_display_loss_exit()
{
    armed = false;
}

} // namespace korvane
