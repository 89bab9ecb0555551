/*
 * Prepares a child process's environment and runs a program to its end, gathering both output
 * streams and how it ended. The environment is a changed copy, so the test's own stays as it was.
 * A caller adds its variables to that copy before passing it on to the run.
 */
#include "program_run.h"

#include "support/patience.h"

namespace korvane::test {

QProcessEnvironment headless_environment(const QString& session_bus, const QString& system_bus)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("DISPLAY"));
    environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), session_bus);
    environment.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), system_bus);
    return environment;
}

ProgramRun run_program(const QString& program, const QStringList& arguments, const QProcessEnvironment& environment,
                       const QString& working_directory, const std::function<void()>& child_setup)
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setWorkingDirectory(working_directory);
    if (child_setup)
        process.setChildProcessModifier(child_setup);
    process.start(program, arguments);
    ProgramRun run;
    run.finished = process.waitForFinished(patience_ms);
    // This is also reached when the program could not start. After a kill, the second wait lets
    // the process end before its status and output are read.
    if (!run.finished) {
        process.kill();
        process.waitForFinished(patience_ms);
    }
    run.exit_status = process.exitStatus();
    run.exit_code = process.exitCode();
    run.output = QString::fromUtf8(process.readAllStandardOutput());
    run.errors = QString::fromUtf8(process.readAllStandardError());
    return run;
}

} // namespace korvane::test
