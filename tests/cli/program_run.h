#pragma once

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <functional>

namespace korvane::test {

// One run of the real program to its end.
struct ProgramRun {
    bool finished = false; // ended by itself within the patience
    QProcess::ExitStatus exit_status = QProcess::CrashExit;
    int exit_code = -1;
    QString output;
    QString errors;
};

// The environment of a run that must open no window and reach no bus: no
// display, the X11 platform (so that a window would fail at once), and the
// buses at `session_bus` and `system_bus` (D-Bus addresses).
QProcessEnvironment headless_environment(const QString& session_bus, const QString& system_bus);

// Runs `program` with `arguments` in `working_directory`; `child_setup`, when
// given, runs in the child before the program starts.
ProgramRun run_program(const QString& program, const QStringList& arguments, const QProcessEnvironment& environment,
                       const QString& working_directory, const std::function<void()>& child_setup = {});

} // namespace korvane::test
