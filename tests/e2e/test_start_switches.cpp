// The real program started with --hidden and --protect, as the login entry
// starts it: whether its window shows, with and without a tray, and whether
// protection starts by itself from config.json, on a session bus with a
// tray, without one, and on one that has stopped answering. Each row is its
// own run of the program on one X server, BlueZ mock and tray watcher.
#include "desktop_session.h"
#include "support/bluez_mock.h"
#include "support/patience.h"
#include "support/stalled_bus.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <functional>
#include <memory>

using namespace korvane::test;

namespace {

const QString main_title = QStringLiteral("Korvane");
const QString started = QStringLiteral("-> System włączony. Konfiguracja poprzez aplikacje okienkową.");
const QByteArray watch_settings = R"({"target": "Zegarek", "threshold": -70, "timeout": 1.0})";

// How long something that must not happen is watched for: what the program
// does at start comes within this once its start line is out.
constexpr int quiet_ms = 2000;

// The session bus the program is given.
enum class SessionBus {
    tray,    // answers, with a tray watcher on it
    absent,  // nothing listens at its address
    stalled, // takes connections and never answers
};

// How long a start may take on a stalled session bus, from the program's
// start to the window mapped and the scan asked for: generous for a busy
// machine. A start held up by the bus would not come at all while the bus
// stays silent.
constexpr int stalled_start_ms = 15000;

// Whether `happened` comes true within the patience. One look decides, not
// a second one after it: a window raised from the tray is briefly unmapped
// when it drops its stay-on-top flag again.
bool eventually(const std::function<bool()>& happened)
{
    return QTest::qWaitFor(happened, patience_ms);
}

// Whether `happened` stays false for `ms`.
bool stays_false(const std::function<bool()>& happened, int ms)
{
    return !QTest::qWaitFor(happened, ms);
}

} // namespace

Q_DECLARE_METATYPE(SessionBus)

class TestStartSwitches : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void start_follows_the_switches_data();
    void start_follows_the_switches();

private:
    bool discovery_started() { return bluez_->call_names(adapter_).contains(QStringLiteral("StartDiscovery")); }

    std::unique_ptr<PrivateSystemBus> system_bus_;
    std::unique_ptr<BluezMock> bluez_;
    std::unique_ptr<DesktopSession> desktop_;
    QString adapter_;
};

void TestStartSwitches::initTestCase()
{
    system_bus_ = std::make_unique<PrivateSystemBus>();
    QVERIFY2(system_bus_->ok(), qPrintable(system_bus_->error()));
    bluez_ = std::make_unique<BluezMock>();
    QVERIFY2(bluez_->start(), qPrintable(bluez_->last_error()));
    adapter_ = bluez_->add_adapter();
    QVERIFY(!adapter_.isEmpty());
    QVERIFY(!bluez_->add_device(QStringLiteral("hci0"), QStringLiteral("AA:BB:CC:DD:EE:01"), QStringLiteral("Zegarek"))
                 .isEmpty());
    desktop_ = std::make_unique<DesktopSession>();
    QVERIFY2(desktop_->start(), qPrintable(desktop_->error()));
}

void TestStartSwitches::cleanupTestCase()
{
    desktop_.reset();
    bluez_.reset();
    system_bus_.reset();
}

void TestStartSwitches::start_follows_the_switches_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<SessionBus>("bus");
    QTest::addColumn<bool>("settings");
    QTest::addColumn<bool>("window_shown");
    QTest::addColumn<bool>("protection");
    // XDG_CURRENT_DESKTOP; empty: none.
    QTest::addColumn<QString>("desktop");

    const auto tray = SessionBus::tray;
    QTest::newRow("no switches: window, no protection") << QStringList{} << tray << true << true << false << "";
    QTest::newRow("hidden in the tray") << QStringList{"--hidden"} << tray << true << false << false << "";
    QTest::newRow("hidden without a tray shows the window")
        << QStringList{"--hidden"} << SessionBus::absent << true << true << false << "";
    QTest::newRow("protect") << QStringList{"--protect"} << tray << true << true << true << "";
    QTest::newRow("hidden and protect, as at login") << QStringList{"--hidden", "--protect"} << tray << true << false
                                                      << true << "";
    QTest::newRow("protect without a device shows why")
        << QStringList{"--hidden", "--protect"} << tray << false << true << false << "";
    // The window and the scan come without the session bus; the tray waits
    // for it, so a hidden start shows the window meanwhile.
    QTest::newRow("protect on a stalled session bus")
        << QStringList{"--protect"} << SessionBus::stalled << true << true << true << "";
    QTest::newRow("hidden and protect on a stalled session bus")
        << QStringList{"--hidden", "--protect"} << SessionBus::stalled << true << true << true << "";
    QTest::newRow("no switches on a stalled session bus")
        << QStringList{} << SessionBus::stalled << true << true << false << "";
    // The desktop chooses Qt's platform theme, and Qt 6.8's GNOME theme asks
    // the session bus while the program starts.
    for (const char* desktop : {"GNOME", "KDE", "XFCE"}) {
        QTest::addRow("protect on a stalled session bus, %s desktop", desktop)
            << QStringList{"--protect"} << SessionBus::stalled << true << true << true << desktop;
    }
}

void TestStartSwitches::start_follows_the_switches()
{
    QFETCH(QStringList, arguments);
    QFETCH(SessionBus, bus);
    QFETCH(bool, settings);
    QFETCH(bool, window_shown);
    QFETCH(bool, protection);
    QFETCH(QString, desktop);

    QTemporaryDir dir;
    QDir root(dir.path());
    QVERIFY(root.mkdir(QStringLiteral("work")) && root.mkdir(QStringLiteral("run")));
    QVERIFY(QFile::setPermissions(root.filePath(QStringLiteral("run")),
                                  QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    const QString config = root.filePath(QStringLiteral("work/config.json"));
    if (settings) {
        QFile file(config);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(watch_settings) == watch_settings.size());
    }
    QVERIFY(bluez_->clear_calls(adapter_));
    const qsizetype trays_before = desktop_->registered_tray_items().size();

    StalledBus stalled(root.filePath(QStringLiteral("stalled-bus")));
    QVERIFY(stalled.listening());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), desktop_->display());
    // Without the session bus there is no watcher, and a bare X server has
    // no tray of its own.
    const QString bus_address = bus == SessionBus::tray      ? desktop_->session_bus_address()
                                : bus == SessionBus::stalled ? stalled.address()
                                                             : QStringLiteral("unix:path=") + root.filePath("nobus");
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus_address);
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    environment.remove(QStringLiteral("QT_QPA_PLATFORMTHEME"));
    if (desktop.isEmpty())
        environment.remove(QStringLiteral("XDG_CURRENT_DESKTOP"));
    else
        environment.insert(QStringLiteral("XDG_CURRENT_DESKTOP"), desktop);
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), root.filePath(QStringLiteral("run")));
    QProcess program;
    program.setProcessEnvironment(environment);
    program.setWorkingDirectory(root.filePath(QStringLiteral("work")));
    QByteArray output;
    connect(&program, &QProcess::readyReadStandardOutput, this, [&] { output += program.readAllStandardOutput(); });
    QElapsedTimer since_start;
    since_start.start();
    program.start(QStringLiteral(KORVANE_EXECUTABLE), arguments);
    QVERIFY(program.waitForStarted(patience_ms));
    const auto end = qScopeGuard([&] {
        if (QTest::currentTestFailed())
            qWarning().noquote() << "program output:\n" << QString::fromUtf8(output);
        program.terminate();
        if (!program.waitForFinished(patience_ms))
            program.kill();
        program.waitForFinished(patience_ms);
    });

    const auto window_visible = [&] { return desktop_->visible_window(main_title) != 0; };
    if (bus == SessionBus::stalled) {
        // Everything the start does comes within the bound, not after the
        // bus's silence has run out.
        const auto left = [&] { return std::max(0, stalled_start_ms - static_cast<int>(since_start.elapsed())); };
        QVERIFY(QTest::qWaitFor([&] { return QString::fromUtf8(output).contains(started); }, left()));
        QVERIFY(QTest::qWaitFor(window_visible, left()));
        if (protection)
            QVERIFY(QTest::qWaitFor([&] { return discovery_started(); }, left()));
        // The program asked the bus twice, each time on a connection of its
        // own: once before Qt existed, and once to hear it when it answers
        // later. Nothing else went there to wait, Qt's own connection
        // included.
        QCOMPARE(stalled.connections(), 2);
        QVERIFY(!QString::fromUtf8(output).contains(QStringLiteral("Tray creation failed")));
    } else if (bus == SessionBus::tray) {
        QTRY_VERIFY_WITH_TIMEOUT(QString::fromUtf8(output).contains(started), patience_ms);
        QTRY_VERIFY_WITH_TIMEOUT(desktop_->registered_tray_items().size() > trays_before, patience_ms);
    } else {
        QTRY_VERIFY_WITH_TIMEOUT(QString::fromUtf8(output).contains(started), patience_ms);
        // The bus's answer about a tray comes after the start's line.
        QTRY_VERIFY_WITH_TIMEOUT(QString::fromUtf8(output).contains(QStringLiteral("Tray creation failed")),
                                 patience_ms);
    }

    if (protection) {
        QTRY_VERIFY_WITH_TIMEOUT(discovery_started(), patience_ms);
        // Started as the window's button starts it: the settings are saved.
        QFile file(config);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), watch_settings);
    }
    if (window_shown) {
        QVERIFY(eventually(window_visible));
    } else {
        QVERIFY(stays_false(window_visible, quiet_ms));
        // The tray brings it up.
        QVERIFY(desktop_->activate_tray_item(desktop_->registered_tray_items().last()));
        QVERIFY(eventually(window_visible));
    }
    if (!protection)
        QVERIFY(stays_false([&] { return discovery_started(); }, quiet_ms));
}

QTEST_MAIN(TestStartSwitches)
#include "test_start_switches.moc"
