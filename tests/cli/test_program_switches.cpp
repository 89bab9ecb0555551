// The real program's answers to --help, --version and refused arguments: in
// Polish, at once, without a window, a bus connection, the single-copy lock
// or a settings file.
#include "program_run.h"

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTemporaryDir>
#include <QTest>

#include <sys/resource.h>

using namespace korvane::test;

class TestProgramSwitches : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void answers_without_window_or_bus_data();
    void answers_without_window_or_bus();
    // Last: what a start of the window leaves behind is not looked at.
    void a_start_of_the_window_fails_here();

private:
    // Whether a program has connected to a bus since the last look.
    bool connected(QLocalServer& bus);
    QProcessEnvironment environment() const;
    QString path(const QString& name) const { return QDir(dir_.path()).filePath(name); }

    QTemporaryDir dir_;
    QLocalServer session_bus_;
    QLocalServer system_bus_;
};

void TestProgramSwitches::initTestCase()
{
    QVERIFY(dir_.isValid());
    QDir dir(dir_.path());
    QVERIFY(dir.mkdir(QStringLiteral("run")) && dir.mkdir(QStringLiteral("tmp")) && dir.mkdir(QStringLiteral("work")));
    QVERIFY(QFile::setPermissions(path(QStringLiteral("run")),
                                  QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    // Stand-ins for the buses that only count who connects.
    QVERIFY(session_bus_.listen(path(QStringLiteral("session_bus"))));
    QVERIFY(system_bus_.listen(path(QStringLiteral("system_bus"))));

    // The count sees a connection.
    QLocalSocket probe;
    probe.connectToServer(session_bus_.fullServerName());
    QVERIFY(probe.waitForConnected(5000));
    probe.disconnectFromServer();
    QVERIFY(connected(session_bus_));
    QVERIFY(!connected(session_bus_));
}

bool TestProgramSwitches::connected(QLocalServer& bus)
{
    bool any = false;
    while (bus.waitForNewConnection(0)) {
        while (QLocalSocket* peer = bus.nextPendingConnection()) {
            any = true;
            delete peer;
        }
    }
    return any;
}

QProcessEnvironment TestProgramSwitches::environment() const
{
    QProcessEnvironment environment =
        headless_environment(QStringLiteral("unix:path=") + path(QStringLiteral("session_bus")),
                             QStringLiteral("unix:path=") + path(QStringLiteral("system_bus")));
    // Where the single-copy lock would go.
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), path(QStringLiteral("run")));
    environment.insert(QStringLiteral("TMPDIR"), path(QStringLiteral("tmp")));
    return environment;
}

// Without a display the window cannot open: a program that tried would end
// in failure here, so a clean answer below means it never tried.
void TestProgramSwitches::a_start_of_the_window_fails_here()
{
    QVERIFY(QDir(dir_.path()).mkdir(QStringLiteral("window")));
    // Qt aborts without a display; no core file is wanted.
    const ProgramRun run = run_program(QStringLiteral(KORVANE_EXECUTABLE), {}, environment(),
                                       path(QStringLiteral("window")), [] {
                                           const rlimit none{0, 0};
                                           ::setrlimit(RLIMIT_CORE, &none);
                                       });
    QVERIFY(run.finished);
    // Not Qt's abort: a line of the program's own and the status of a
    // display that could not be reached.
    QVERIFY2(run.exit_status == QProcess::NormalExit && run.exit_code == 75, qPrintable(run.output + run.errors));
    QVERIFY2(run.output.contains(QStringLiteral("[Core] Nie można połączyć się z ekranem; Korvane kończy pracę.")),
             qPrintable(run.output));
    QVERIFY(!run.output.contains(QStringLiteral("System włączony")));
}

void TestProgramSwitches::answers_without_window_or_bus_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("output");
    QTest::addColumn<QString>("errors");

    const QString usage = QStringLiteral("Użycie: korvane [opcje]\n");
    const QString version = QStringLiteral("Korvane, wersja " KORVANE_VERSION "\n");
    const QString hint = QStringLiteral("\nUżyj --help, aby zobaczyć dostępne opcje.\n");

    QTest::newRow("--help") << QStringList{"--help"} << 0 << usage << QString();
    QTest::newRow("-h") << QStringList{"-h"} << 0 << usage << QString();
    QTest::newRow("--help beside the start switches") << QStringList{"--hidden", "--protect", "--help"} << 0 << usage
                                                      << QString();
    QTest::newRow("--help beside a Qt option") << QStringList{"-platform", "xcb", "--help"} << 0 << usage << QString();
    QTest::newRow("--version") << QStringList{"--version"} << 0 << version << QString();
    QTest::newRow("-v") << QStringList{"-v"} << 0 << version << QString();
    QTest::newRow("unknown option") << QStringList{"--bogus"} << 2 << QString()
                                    << QStringLiteral("Błąd: nieznana opcja: --bogus.") + hint;
    QTest::newRow("unknown option beside --help") << QStringList{"--help", "--bogus"} << 2 << QString()
                                                  << QStringLiteral("Błąd: nieznana opcja: --bogus.") + hint;
    QTest::newRow("wrong --autostart value")
        << QStringList{"--autostart", "tak"} << 2 << QString()
        << QStringLiteral("Błąd: nieprawidłowa wartość opcji --autostart: „tak” (dozwolone: on, off).") + hint;
    QTest::newRow("file name") << QStringList{"config.json"} << 2 << QString()
                               << QStringLiteral("Błąd: nieoczekiwany argument: „config.json”; Korvane nie przyjmuje "
                                                 "nazw plików ani poleceń.") + hint;
    // Qt would leave the joined form unread and abort without a display.
    for (const char* form : {"--platform=offscreen", "-platform=offscreen"}) {
        QTest::newRow(form) << QStringList{QString::fromLatin1(form)} << 2 << QString()
                            << QStringLiteral("Błąd: opcja Qt -platform przyjmuje wartość jako osobny argument: "
                                              "-platform offscreen, nie -platform=offscreen.") + hint;
    }
    QTest::newRow("a 120,000-character argument")
        << QStringList{QString(120000, QLatin1Char('a'))} << 2 << QString()
        << QStringLiteral("Błąd: nieoczekiwany argument: „") + QString(80, QLatin1Char('a')) +
               QStringLiteral("…”; Korvane nie przyjmuje nazw plików ani poleceń.") + hint;
    QTest::newRow("one unknown option 100,000 times") << QStringList(100000, QStringLiteral("--bogus")) << 2 << QString()
                                                       << QStringLiteral("Błąd: nieznana opcja: --bogus.") + hint;
}

void TestProgramSwitches::answers_without_window_or_bus()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, status);
    QFETCH(QString, output);
    QFETCH(QString, errors);

    const ProgramRun run =
        run_program(QStringLiteral(KORVANE_EXECUTABLE), arguments, environment(), path(QStringLiteral("work")));

    QVERIFY(run.finished);
    QCOMPARE(run.exit_status, QProcess::NormalExit);
    QCOMPARE(run.exit_code, status);
    if (output.isEmpty())
        QCOMPARE(run.output, QString());
    else
        QVERIFY2(run.output.startsWith(output), qPrintable(run.output));
    QCOMPARE(run.errors, errors);

    QVERIFY(!connected(session_bus_));
    QVERIFY(!connected(system_bus_));
    // Nor the single-copy lock nor settings.
    QCOMPARE(QDir(path(QStringLiteral("run"))).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), {});
    QCOMPARE(QDir(path(QStringLiteral("tmp"))).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), {});
    QCOMPARE(QDir(path(QStringLiteral("work"))).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), {});
}

QTEST_GUILESS_MAIN(TestProgramSwitches)
#include "test_program_switches.moc"
