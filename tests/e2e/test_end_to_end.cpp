// The real program, driven as a user drives it: real clicks and keys on an
// X server, BlueZ mocked on a private system bus, a tray watcher on a
// private session bus, and stand-in lock commands that record each call.
// The test functions run in order and share one run of the program.
#include "desktop_session.h"
#include "support/bluez_mock.h"
#include "support/dbus_mock_template.h"
#include "support/patience.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>
#include <QTimer>

#include <functional>
#include <memory>

using namespace korvane::test;

namespace {

// Where the main window's controls are, in window coordinates: the window
// has a fixed size and layout.
const QPoint device_field(120, 90);
const QPoint scan_button(347, 90);
const QPoint calibrate_button(215, 247);
const QPoint toggle_button(215, 448);
// Under the toggle while paused: the resume button.
const QPoint resume_button(215, 494);
// The start of the device field's text: the placeholder, or the first name
// once a discovery has filled the list.
const QRect device_text(34, 82, 24, 16);

const QString main_title = QStringLiteral("Korvane");
const QString calibration_title = QStringLiteral("Kalibracja dystansu");
const QString watch = QStringLiteral("Zegarek Żółw");
const QByteArray watch_json = R"("Zegarek \u017b\u00f3\u0142w")";

QByteArray settings_json(const QByteArray& target, int threshold)
{
    return "{\"target\": " + target + ", \"threshold\": " + QByteArray::number(threshold) + ", \"timeout\": 1.0}";
}

// A later run of the program beside the test's main one, ended with the test
// function that made it; its output is shown if the test fails.
struct LaterRun {
    QProcess program;
    QByteArray output;

    void start(const QProcessEnvironment& environment, const QDir& root, const QStringList& arguments)
    {
        program.setProcessEnvironment(environment);
        program.setWorkingDirectory(root.filePath(QStringLiteral("work")));
        QObject::connect(&program, &QProcess::readyReadStandardOutput,
                         [this] { output += program.readAllStandardOutput(); });
        program.start(QStringLiteral(KORVANE_EXECUTABLE), arguments);
    }
    int lines_starting(const QString& prefix) const
    {
        int found = 0;
        for (const QString& line : QString::fromUtf8(output).split(QLatin1Char('\n')))
            found += line.startsWith(prefix) ? 1 : 0;
        return found;
    }
    ~LaterRun()
    {
        if (QTest::currentTestFailed())
            qWarning().noquote() << "program output:\n" << QString::fromUtf8(output);
        if (program.state() != QProcess::NotRunning) {
            program.kill();
            program.waitForFinished(5000);
        }
    }
};

// The place of a later run of the program below `root`: bin/ with an
// xdg-screensaver that writes each call to locks.log and succeeds, work/
// with `config` as config.json, and a private run/. Returns the record's
// path, or nothing when the place could not be made.
QString make_later_run_place(const QDir& root, const QByteArray& config)
{
    if (!root.mkpath(QStringLiteral("bin")) || !root.mkpath(QStringLiteral("work")) ||
        !root.mkpath(QStringLiteral("run")))
        return {};
    QFile::setPermissions(root.filePath(QStringLiteral("run")),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    const QString record = root.filePath(QStringLiteral("locks.log"));
    QFile script(root.filePath(QStringLiteral("bin/xdg-screensaver")));
    if (!script.open(QIODevice::WriteOnly))
        return {};
    script.write(QStringLiteral("#!/bin/sh\necho \"xdg-screensaver $*\" >> '%1'\nexit 0\n").arg(record).toUtf8());
    script.close();
    if (!script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner))
        return {};
    QFile file(root.filePath(QStringLiteral("work/config.json")));
    if (!file.open(QIODevice::WriteOnly) || file.write(config) != config.size())
        return {};
    return record;
}

} // namespace

class TestEndToEnd : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void cleanup();

    void discovery_lists_named_devices_in_code_point_order();
    void protection_locks_on_weak_signal_and_once_on_silence();
    void calibration_sets_the_threshold_of_the_next_start();
    void tray_item_brings_back_the_hidden_window();
    void pause_from_the_tray_holds_off_locks_until_resumed();
    void quitting_stops_scanning_and_ends_the_program();
    void lock_that_nobody_honours_is_reported_as_failed();
    void several_devices_keep_the_session_until_all_are_silent();

private:
    // The environment of a later run whose directory `root` holds bin/,
    // work/ and run/.
    QProcessEnvironment later_run_environment(const QDir& root) const;
    // The program's log lines so far.
    QStringList log();
    int count(const QString& prefix);
    QStringList lock_calls();
    QByteArray settings();
    bool forget_settings();
    bool discovery_calls(const QString& method);
    // The program takes clicks and keys in the order they are sent, so none
    // waits for the program: each test waits for the effect that matters.
    void click(QPoint where);
    void key(const QString& name);
    // Sends each device's RSSI every `interval_ms`, as a device advertises,
    // until `done` holds or `limit_ms` has passed; whether `done` held.
    bool advertise(const QList<QPair<QString, int>>& readings, int interval_ms, const std::function<bool()>& done,
                   int limit_ms = patience_ms);

    std::unique_ptr<PrivateSystemBus> system_bus_;
    std::unique_ptr<BluezMock> bluez_;
    std::unique_ptr<DesktopSession> desktop_;
    QTemporaryDir dir_;
    QString adapter_;
    QMap<QString, QString> devices_; // name → object path
    QProcess program_;
    QByteArray output_;
};

void TestEndToEnd::initTestCase()
{
    system_bus_ = std::make_unique<PrivateSystemBus>();
    QVERIFY2(system_bus_->ok(), qPrintable(system_bus_->error()));
    bluez_ = std::make_unique<BluezMock>();
    QVERIFY2(bluez_->start(), qPrintable(bluez_->last_error()));
    adapter_ = bluez_->add_adapter();
    QVERIFY(!adapter_.isEmpty());
    int address = 0x10;
    for (const QString& name : {QStringLiteral("b"), QStringLiteral("A"), QStringLiteral("Ż"), QStringLiteral("a"),
                                QStringLiteral("Z"), watch}) {
        const QString path = bluez_->add_device(QStringLiteral("hci0"), QStringLiteral("AA:BB:CC:DD:EE:%1").arg(address++, 2, 16), name);
        QVERIFY(!path.isEmpty());
        devices_[name] = path;
    }
    // A device that advertises no name: never listed.
    const QString unnamed = bluez_->add_raw_device(QStringLiteral("hci0"), QStringLiteral("AA:BB:CC:DD:EE:99"),
                                                   {{QStringLiteral("Address"), QStringLiteral("AA:BB:CC:DD:EE:99")},
                                                    {QStringLiteral("Alias"), QStringLiteral("AA-BB-CC-DD-EE-99")},
                                                    {QStringLiteral("RSSI"), QVariant::fromValue<qint16>(-40)}});
    QVERIFY(!unnamed.isEmpty());
    devices_[QString()] = unnamed;

    desktop_ = std::make_unique<DesktopSession>();
    QVERIFY2(desktop_->start(), qPrintable(desktop_->error()));

    // Stand-in lock commands that write down each call.
    QDir dir(dir_.path());
    QVERIFY(dir.mkpath(QStringLiteral("bin")) && dir.mkpath(QStringLiteral("work")) && dir.mkpath(QStringLiteral("run")));
    QFile::setPermissions(dir.filePath(QStringLiteral("run")), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    for (const QString& command : {QStringLiteral("xdg-screensaver"), QStringLiteral("loginctl")}) {
        QFile script(dir.filePath(QStringLiteral("bin/") + command));
        QVERIFY(script.open(QIODevice::WriteOnly));
        script.write(QStringLiteral("#!/bin/sh\necho \"%1 $*\" >> '%2'\n").arg(command, dir.filePath(QStringLiteral("locks.log"))).toUtf8());
        script.close();
        QVERIFY(script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    }

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), desktop_->display());
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), desktop_->session_bus_address());
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir.filePath(QStringLiteral("run")));
    environment.insert(QStringLiteral("PATH"), dir.filePath(QStringLiteral("bin")) + QLatin1Char(':') + environment.value(QStringLiteral("PATH")));
    program_.setProcessEnvironment(environment);
    program_.setWorkingDirectory(dir.filePath(QStringLiteral("work")));
    connect(&program_, &QProcess::readyReadStandardOutput, this, [this] { output_ += program_.readAllStandardOutput(); });
    program_.start(QStringLiteral(KORVANE_EXECUTABLE), {});
    QVERIFY(program_.waitForStarted(10000));

    QTRY_VERIFY_WITH_TIMEOUT(
        log().contains(QStringLiteral("-> System włączony. Konfiguracja poprzez aplikacje okienkową.")), patience_ms);
    QTRY_VERIFY_WITH_TIMEOUT(desktop_->visible_window(main_title) != 0, patience_ms);
    // The tray icon went to the watcher, not to the missing-tray fallback.
    QTRY_VERIFY_WITH_TIMEOUT(!desktop_->registered_tray_items().isEmpty(), patience_ms);
    QCOMPARE(count(QStringLiteral("Tray creation failed")), 0);
}

void TestEndToEnd::cleanup()
{
    if (QTest::currentTestFailed()) {
        qWarning().noquote() << "program output:\n" << QString::fromUtf8(output_) << "\nerrors:\n"
                             << QString::fromLocal8Bit(program_.readAllStandardError());
    }
}

void TestEndToEnd::cleanupTestCase()
{
    if (program_.state() != QProcess::NotRunning) {
        program_.kill();
        program_.waitForFinished(5000);
    }
    desktop_.reset();
    bluez_.reset();
    system_bus_.reset();
}

QStringList TestEndToEnd::log()
{
    return QString::fromUtf8(output_).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

int TestEndToEnd::count(const QString& prefix)
{
    int found = 0;
    for (const QString& line : log())
        found += line.startsWith(prefix) ? 1 : 0;
    return found;
}

QStringList TestEndToEnd::lock_calls()
{
    QFile record(QDir(dir_.path()).filePath(QStringLiteral("locks.log")));
    if (!record.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(record.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

QByteArray TestEndToEnd::settings()
{
    QFile file(QDir(dir_.path()).filePath(QStringLiteral("work/config.json")));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Removes the settings file, so that the next start shows by writing it again.
bool TestEndToEnd::forget_settings()
{
    QFile file(QDir(dir_.path()).filePath(QStringLiteral("work/config.json")));
    return !file.exists() || file.remove();
}

// Whether the program has asked the adapter for `method` since the calls were cleared.
bool TestEndToEnd::discovery_calls(const QString& method)
{
    return bluez_->call_names(adapter_).contains(method);
}

void TestEndToEnd::click(QPoint where)
{
    const qulonglong window = desktop_->visible_window(main_title);
    QVERIFY(window != 0);
    QVERIFY(desktop_->xdotool({QStringLiteral("mousemove"), QStringLiteral("--window"), QString::number(window),
                               QString::number(where.x()), QString::number(where.y()), QStringLiteral("click"),
                               QStringLiteral("1")}));
}

void TestEndToEnd::key(const QString& name)
{
    QVERIFY(desktop_->xdotool({QStringLiteral("key"), name}));
}

bool TestEndToEnd::advertise(const QList<QPair<QString, int>>& readings, int interval_ms,
                             const std::function<bool()>& done, int limit_ms)
{
    QDeadlineTimer limit(limit_ms);
    while (!limit.hasExpired()) {
        for (const auto& [name, rssi] : readings) {
            if (!bluez_->set_rssi(devices_.value(name), rssi)) {
                QTest::qFail("the mock did not take a reading", __FILE__, __LINE__);
                return false;
            }
        }
        if (QTest::qWaitFor(done, interval_ms))
            return true;
    }
    return done();
}

void TestEndToEnd::discovery_lists_named_devices_in_code_point_order()
{
    const qulonglong window = desktop_->visible_window(main_title);
    QVERIFY(window != 0);
    QVERIFY(bluez_->clear_calls(adapter_));
    click(scan_button);
    QTRY_VERIFY_WITH_TIMEOUT(discovery_calls(QStringLiteral("StartDiscovery")), patience_ms);
    // The program has taken the click; the field still shows its placeholder.
    const QByteArray placeholder = desktop_->region_digest(window, device_text);
    QVERIFY(!placeholder.isEmpty());
    QList<QPair<QString, int>> everyone;
    for (auto it = devices_.cbegin(); it != devices_.cend(); ++it)
        everyone << qMakePair(it.key(), -60);
    // The discovery listens for 5 s; everyone advertises until it has ended.
    QVERIFY(advertise(everyone, 500, [this] { return discovery_calls(QStringLiteral("StopDiscovery")); }));
    QTRY_VERIFY_WITH_TIMEOUT(desktop_->region_digest(window, device_text) != placeholder, patience_ms);

    // The list now shows its first name. Walk it with the keyboard, starting
    // protection for each entry: the settings written at each start name the
    // entry that was shown.
    const QList<QByteArray> expected{R"("A")", R"("Z")", watch_json, R"("a")", R"("b")", R"("\u017b")"};
    for (int i = 0; i < expected.size(); ++i) {
        if (i > 0) {
            click(device_field);
            key(QStringLiteral("Down"));
        }
        click(toggle_button);
        QTRY_COMPARE_WITH_TIMEOUT(settings(), settings_json(expected[i], -70), patience_ms);
        click(toggle_button);
    }
    // Past the end of the list there is nothing more: the unnamed device is not listed.
    QVERIFY(forget_settings());
    click(device_field);
    key(QStringLiteral("Down"));
    click(toggle_button);
    QTRY_VERIFY_WITH_TIMEOUT(!settings().isEmpty(), patience_ms);
    QCOMPARE(settings(), settings_json(expected.last(), -70));
    click(toggle_button);
    QCOMPARE(count(QStringLiteral("Scan error")), 0);
}

void TestEndToEnd::protection_locks_on_weak_signal_and_once_on_silence()
{
    // From the last entry back to the watch, third in the list.
    click(device_field);
    for (int i = 0; i < 3; ++i)
        key(QStringLiteral("Up"));
    QVERIFY(bluez_->clear_calls(adapter_));
    click(toggle_button);
    QTRY_COMPARE_WITH_TIMEOUT(settings(), settings_json(watch_json, -70), patience_ms);
    // Readings count once the monitor's scan runs.
    QTRY_VERIFY_WITH_TIMEOUT(discovery_calls(QStringLiteral("StartDiscovery")), patience_ms);
    const int calls_before = lock_calls().size();

    // Near for 3 s: no lock. The only line of the core names the device
    // followed, as the mock reports it: unpaired, at its address.
    const QString followed = QStringLiteral("[Core] Śledzone urządzenie „") + watch +
                             QStringLiteral("”: adres AA:BB:CC:DD:EE:15, niesparowane.");
    const auto locked = [&] { return count(QStringLiteral("[Core] ")) > count(followed); };
    QVERIFY(!advertise({{watch, -50}}, 300, locked, 3000));
    QCOMPARE(count(followed), 1);
    QCOMPARE(count(QStringLiteral("[Core] ")), 1);
    QCOMPARE(lock_calls().size(), calls_before);

    // Away: the average sinks below -70 and stays there; the lock comes
    // after the 1 s delay and repeats while the signal stays weak.
    const QString weak_lock = QStringLiteral("[Core] Blokada natywna z powodu: Niski sygnał (EMA RSSI: ");
    QVERIFY(advertise({{watch, -95}}, 250, [&] { return count(weak_lock) >= 2; }));
    QCOMPARE(count(QStringLiteral("[Core] DEAD LOOP")), 0);

    // Silent for more than 6 s: one watchdog lock, however long it lasts.
    const QString watchdog_lock = QStringLiteral("[Core] DEAD LOOP (lock) z powodu: Utrata sygnału (Watchdog ");
    QTRY_COMPARE_WITH_TIMEOUT(count(watchdog_lock), 1, patience_ms);
    // The watchdog fires only after the last reading was handled, so the
    // weak-signal locks are all in by now.
    const int weak_locks = count(weak_lock);
    QVERIFY2(weak_locks >= 2, qPrintable(QString::number(weak_locks)));
    QTRY_COMPARE_WITH_TIMEOUT(lock_calls().size(), calls_before + weak_locks + 1, patience_ms);
    // No logind and no screensaver on these buses: nothing can confirm.
    QTRY_COMPARE_WITH_TIMEOUT(count(QStringLiteral("[System] Blokada ekranu (xdg-screensaver lock) niepotwierdzona: ")),
                              weak_locks + 1, patience_ms);
    QCOMPARE(lock_calls().last(), QStringLiteral("xdg-screensaver lock"));
    // And no second one while the silence goes on. The program's next step
    // is to try the unconfirmed lock again after a pause of at least 5 s,
    // announced once the 3 s check has given up: well past the watchdog's
    // 6 s, so a second watchdog lock would be in by then.
    const QString retry_lock =
        QStringLiteral("[Core] Ponowna próba blokady: urządzenia nadal nie ma, a ekran nie jest zablokowany.");
    QCOMPARE(count(retry_lock), 0);
    QCOMPARE(lock_calls().size(), calls_before + weak_locks + 1);
    QTRY_COMPARE_WITH_TIMEOUT(count(retry_lock), 1, patience_ms + 60000);
    QCOMPARE(count(watchdog_lock), 1);
    QCOMPARE(count(QStringLiteral("[Watchdog] DEAD LOOP — urządzenie utracone (")), 1);
    QCOMPARE(count(QStringLiteral("[Core] Blokada natywna")), weak_locks);
    // The retry's own call, and nothing else.
    QTRY_COMPARE_WITH_TIMEOUT(lock_calls().size(), calls_before + weak_locks + 2, patience_ms);
    QCOMPARE(settings(), settings_json(watch_json, -70));
}

void TestEndToEnd::calibration_sets_the_threshold_of_the_next_start()
{
    QVERIFY(bluez_->clear_calls(adapter_));
    click(calibrate_button);
    QTRY_COMPARE_WITH_TIMEOUT(count(QStringLiteral("[Core] Rozpoczynamy kalibracje dla: ") + watch), 1, patience_ms);
    QTRY_VERIFY_WITH_TIMEOUT(desktop_->visible_window(calibration_title) != 0, patience_ms);
    // The measurement's own scan runs: the monitor's was stopped first.
    QTRY_VERIFY_WITH_TIMEOUT(discovery_calls(QStringLiteral("StartDiscovery")), patience_ms);
    for (int rssi : {-60, -65, -66})
        QVERIFY(bluez_->set_rssi(devices_.value(watch), rssi));
    QTRY_COMPARE_WITH_TIMEOUT(
        count(QStringLiteral("[Core] Kalibracja gotowa. Próbki: 3, Średnia: -63.7, Nowy próg: -73")), 1, patience_ms);
    // Protection was on, so it starts again with the calibrated threshold.
    QTRY_COMPARE_WITH_TIMEOUT(settings(), settings_json(watch_json, -73), patience_ms);
}

void TestEndToEnd::tray_item_brings_back_the_hidden_window()
{
    // The calibration window closes itself a moment after its result.
    QTRY_COMPARE_WITH_TIMEOUT(desktop_->visible_window(calibration_title), 0ULL, patience_ms);
    const qulonglong window = desktop_->visible_window(main_title);
    QVERIFY(window != 0);
    QVERIFY(desktop_->close_window(window));
    QTRY_COMPARE_WITH_TIMEOUT(desktop_->visible_window(main_title), 0ULL, patience_ms);
    // Hidden, not ended.
    QVERIFY(!program_.waitForFinished(500));
    QCOMPARE(program_.state(), QProcess::Running);

    const QStringList items = desktop_->registered_tray_items();
    QVERIFY(!items.isEmpty());
    QVERIFY(desktop_->activate_tray_item(items.last()));
    QTRY_VERIFY_WITH_TIMEOUT(desktop_->visible_window(main_title) != 0, patience_ms);
}

void TestEndToEnd::pause_from_the_tray_holds_off_locks_until_resumed()
{
    // Protection runs on after the calibration; the watch is back in range
    // when the pause is chosen in the tray's menu.
    const QStringList items = desktop_->registered_tray_items();
    QVERIFY(!items.isEmpty());
    QVERIFY(!desktop_->choose_tray_menu_item(items.last(), QStringLiteral("Wznów ochronę")));
    QVERIFY(desktop_->choose_tray_menu_item(items.last(), QStringLiteral("Wstrzymaj do odwołania")));
    const auto paused = [this] { return count(QStringLiteral("[Core] Ochrona wstrzymana do odwołania.")) == 1; };
    QVERIFY(advertise({{watch, -50}}, 250, paused));
    // The menu now offers the resume instead.
    QTRY_VERIFY_WITH_TIMEOUT(!desktop_->choose_tray_menu_item(items.last(), QStringLiteral("Wstrzymaj na 15 minut")),
                             patience_ms);
    const int calls_before = lock_calls().size();
    const QString watchdog_lock = QStringLiteral("[Core] DEAD LOOP (lock) z powodu: Utrata sygnału (Watchdog ");
    const int watchdog_locks = count(watchdog_lock);
    const int weak_locks = count(QStringLiteral("[Core] Blokada natywna"));
    const int retries = count(QStringLiteral("[Core] Ponowna próba blokady"));

    // Silent well past the watchdog's 6 s, and far away before that: no lock
    // is even asked for while paused.
    QVERIFY(!advertise({{watch, -95}}, 250, [&] { return lock_calls().size() > calls_before; }, 2000));
    QVERIFY(!QTest::qWaitFor([&] { return lock_calls().size() > calls_before || count(watchdog_lock) > watchdog_locks; },
                             8000));
    QCOMPARE(count(QStringLiteral("[Core] Blokada natywna")), weak_locks);
    QCOMPARE(count(QStringLiteral("[Core] Ponowna próba blokady")), retries);

    // Resumed in the window, protection runs as before: the silent watch is
    // locked out by the watchdog, 6 s after the resume.
    click(resume_button);
    QTRY_COMPARE_WITH_TIMEOUT(count(QStringLiteral("[Core] Ochrona wznowiona przez użytkownika.")), 1, patience_ms);
    QTRY_COMPARE_WITH_TIMEOUT(count(watchdog_lock), watchdog_locks + 1, patience_ms);
    QTRY_VERIFY_WITH_TIMEOUT(lock_calls().size() > calls_before, patience_ms);
    // The pause was not saved.
    QCOMPARE(settings(), settings_json(watch_json, -73));
}

void TestEndToEnd::quitting_stops_scanning_and_ends_the_program()
{
    QVERIFY(bluez_->clear_calls(adapter_));
    // SIGTERM ends the program the way the tray's quit item does.
    program_.terminate();
    QVERIFY(program_.waitForFinished(patience_ms));
    QCOMPARE(program_.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program_.exitCode(), 0);
    QCOMPARE(bluez_->call_names(adapter_), QStringList{QStringLiteral("StopDiscovery")});
    QCOMPARE(settings(), settings_json(watch_json, -73));
}

// A sway-like desktop, on a second run of the program after the first has
// ended: logind has the program's session but nothing listens to its Lock
// signal, there is no screensaver, and xdg-screensaver exits 0.
void TestEndToEnd::lock_that_nobody_honours_is_reported_as_failed()
{
    QCOMPARE(program_.state(), QProcess::NotRunning);
    DbusMockTemplate logind(system_bus_->address(), PrivateBus::Type::system, QStringLiteral("logind"),
                            QStringLiteral("org.freedesktop.login1"));
    QVERIFY2(logind.start(), qPrintable(logind.last_error()));
    const QString session = QStringLiteral("/org/freedesktop/login1/session/c7");
    QVERIFY(logind.call(QStringLiteral("/org/freedesktop/login1"), QStringLiteral("org.freedesktop.DBus.Mock"),
                        QStringLiteral("AddSession"),
                        {QStringLiteral("c7"), QStringLiteral("seat0"), static_cast<uint>(::getuid()),
                         QStringLiteral("korvane"), true}));
    DbusMockTemplate notifications(desktop_->session_bus_address(), PrivateBus::Type::session,
                                   QStringLiteral("notification_daemon"), QStringLiteral("org.freedesktop.Notifications"));
    QVERIFY2(notifications.start(), qPrintable(notifications.last_error()));

    QTemporaryDir dir;
    QDir root(dir.path());
    const QString record = make_later_run_place(root, settings_json(watch_json, -70));
    QVERIFY(!record.isEmpty());

    // The second run, ended with this function; its output is shown if the
    // test fails.
    LaterRun run;
    QProcess& program = run.program;
    QProcessEnvironment environment = later_run_environment(root);
    environment.insert(QStringLiteral("XDG_SESSION_ID"), QStringLiteral("c7"));
    run.start(environment, root, {});
    const auto lines_starting = [&run](const QString& prefix) { return run.lines_starting(prefix); };
    QVERIFY(program.waitForStarted(10000));
    QTRY_COMPARE_WITH_TIMEOUT(lines_starting(QStringLiteral("-> System włączony.")), 1, 15000);
    QTRY_VERIFY_WITH_TIMEOUT(desktop_->visible_window(main_title) != 0, 10000);
    click(toggle_button);

    // The watch walks away until one lock is decided, then comes back and
    // stays in range, so that neither the weak signal nor the watchdog asks
    // again while the lock is tried.
    int rssi = -95;
    QTimer advertiser;
    connect(&advertiser, &QTimer::timeout, this, [&] { bluez_->set_rssi(devices_.value(watch), rssi); });
    advertiser.start(250);
    QTRY_COMPARE_WITH_TIMEOUT(lines_starting(QStringLiteral("[Core] Blokada natywna z powodu: ")), 1, 15000);
    rssi = -40;
    QTRY_COMPARE_WITH_TIMEOUT(lines_starting(QStringLiteral("[ERROR] Blokada ekranu nie powiodła się: ekran NIE jest "
                                                            "zablokowany")),
                              1, 30000);
    QTRY_COMPARE_WITH_TIMEOUT(notifications.call_names(QStringLiteral("/org/freedesktop/Notifications")),
                              QStringList{QStringLiteral("Notify")}, 10000);
    advertiser.stop();
    QCOMPARE(lines_starting(QStringLiteral("[System] Wykonano blokadę")), 0);
    QCOMPARE(logind.call_names(session), QStringList{QStringLiteral("Lock")});
    QFile calls(record);
    QVERIFY(calls.open(QIODevice::ReadOnly));
    QCOMPARE(calls.readAll(), QByteArray("xdg-screensaver lock\n"));

    program.terminate();
    QVERIFY(program.waitForFinished(5000));
    QCOMPARE(program.exitCode(), 0);
}

QProcessEnvironment TestEndToEnd::later_run_environment(const QDir& root) const
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), desktop_->display());
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), desktop_->session_bus_address());
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), root.filePath(QStringLiteral("run")));
    environment.insert(QStringLiteral("PATH"),
                       root.filePath(QStringLiteral("bin")) + QLatin1Char(':') + environment.value(QStringLiteral("PATH")));
    return environment;
}

// A third run, started with --protect on settings that name two devices:
// the watch and A. Either one near keeps the session open; the watchdog
// locks once, when both are silent.
void TestEndToEnd::several_devices_keep_the_session_until_all_are_silent()
{
    QTemporaryDir dir;
    QDir root(dir.path());
    const QByteArray config_bytes =
        R"({"target": "Zegarek \u017b\u00f3\u0142w", "threshold": -70, "timeout": 1.0, )"
        R"("targets": ["Zegarek \u017b\u00f3\u0142w", "A"]})";
    const QString record = make_later_run_place(root, config_bytes);
    QVERIFY(!record.isEmpty());

    LaterRun run;
    QVERIFY(bluez_->clear_calls(adapter_));
    run.start(later_run_environment(root), root, {QStringLiteral("--protect")});
    QVERIFY(run.program.waitForStarted(10000));
    QTRY_COMPARE_WITH_TIMEOUT(run.lines_starting(QStringLiteral("-> System włączony.")), 1, patience_ms);
    QTRY_VERIFY_WITH_TIMEOUT(discovery_calls(QStringLiteral("StartDiscovery")), patience_ms);

    // Both near: each is named once, as the device it is heard from.
    const QString followed_watch = QStringLiteral("[Core] Śledzone urządzenie „") + watch +
                                   QStringLiteral("”: adres AA:BB:CC:DD:EE:15, niesparowane.");
    const QString followed_a = QStringLiteral("[Core] Śledzone urządzenie „A”: adres AA:BB:CC:DD:EE:11, niesparowane.");
    QVERIFY(advertise({{watch, -50}, {QStringLiteral("A"), -50}}, 300,
                      [&] { return run.lines_starting(followed_watch) == 1 && run.lines_starting(followed_a) == 1; }));

    // The watch silent for well over 6 s while A stays near: no lock.
    const QString dead_loop = QStringLiteral("[Core] DEAD LOOP (lock) z powodu: Utrata sygnału (Watchdog ");
    const auto any_lock = [&] {
        return run.lines_starting(dead_loop) + run.lines_starting(QStringLiteral("[Core] Blokada natywna")) +
                   run.lines_starting(QStringLiteral("[Watchdog]")) > 0;
    };
    QVERIFY(!advertise({{QStringLiteral("A"), -50}}, 300, any_lock, 9000));
    QCOMPARE(run.lines_starting(QStringLiteral("[Core] ")), 2);

    // Both silent: one watchdog lock. The unconfirmed lock is tried again
    // at least 5 s after its 3 s check gave up, well past the watchdog's
    // 6 s, so a second watchdog lock would be in by then.
    QTRY_COMPARE_WITH_TIMEOUT(run.lines_starting(dead_loop), 1, patience_ms);
    QTRY_COMPARE_WITH_TIMEOUT(run.lines_starting(QStringLiteral("[Core] Ponowna próba blokady")), 1,
                              patience_ms + 60000);
    QCOMPARE(run.lines_starting(dead_loop), 1);
    QCOMPARE(run.lines_starting(QStringLiteral("[Watchdog] DEAD LOOP — urządzenie utracone (")), 1);
    QCOMPARE(run.lines_starting(QStringLiteral("[Core] Blokada natywna")), 0);

    // The start saved what it read, byte for byte.
    QFile config(root.filePath(QStringLiteral("work/config.json")));
    QVERIFY(config.open(QIODevice::ReadOnly));
    QCOMPARE(config.readAll(), config_bytes);

    run.program.terminate();
    QVERIFY(run.program.waitForFinished(patience_ms));
    QCOMPARE(run.program.exitCode(), 0);
}

QTEST_GUILESS_MAIN(TestEndToEnd)
#include "test_end_to_end.moc"
