#include "system/quit_signals.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <windows.h>

namespace korvane {

namespace {

// The console handler runs on a thread of its own and reaches only static
// storage; it hands the quit over to the GUI thread.
std::function<void()>* quit_handler = nullptr;

BOOL WINAPI on_console_event(DWORD)
{
    if (!quit_handler)
        return FALSE;
    QMetaObject::invokeMethod(QCoreApplication::instance(), [] { (*quit_handler)(); }, Qt::QueuedConnection);
    return TRUE;
}

} // namespace

void install_quit_signals(std::function<void()> quit)
{
    quit_handler = new std::function<void()>(std::move(quit));
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

} // namespace korvane
