// The workstation lock on pretend Linux desktops: python3-dbusmock's own
// logind (private system bus), gnome_screensaver and notification_daemon
// (private session bus) templates, a stand-in desktop that honours or
// ignores logind's Lock signal, and stand-in lock commands first on PATH.
// The lock runs as in the program: from the controller on the worker loop,
// decided by an advertisement.
#include "support/captured_stdout.h"
#include "support/patience.h"
#include "support/controller_rig.h"
#include "support/dbus_mock_template.h"
#include "core/system_clock.h"
#include "system/logind_lock.h"
#include "system/screensaver_lock.h"
#include "system/system_lock.h"

#include <QCoreApplication>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <optional>

using namespace korvane;
using namespace korvane::test;

namespace {

// These names are shared by the mock calls, the signal subscription and the checks. The last part
// of own_session_path has to stay the id "c1" that make_lock hands out by default and start_logind
// registers.
const QString logind_service = QStringLiteral("org.freedesktop.login1");
const QString logind_path = QStringLiteral("/org/freedesktop/login1");
const QString session_interface = QStringLiteral("org.freedesktop.login1.Session");
const QString user_interface = QStringLiteral("org.freedesktop.login1.User");
const QString mock_interface = QStringLiteral("org.freedesktop.DBus.Mock");
const QString properties_interface = QStringLiteral("org.freedesktop.DBus.Properties");
const QString own_session_path = QStringLiteral("/org/freedesktop/login1/session/c1");
const QString other_session_path = QStringLiteral("/org/freedesktop/login1/session/c2");
const QString gnome_path = QStringLiteral("/org/gnome/ScreenSaver");
const QString notifications_path = QStringLiteral("/org/freedesktop/Notifications");
// A pretend user id, not the one the test runs under. AddSession, OwnSession and the user object's
// path all take it from here, so they agree on whose sessions these are.
constexpr quint32 own_uid = 1000;

// With none, no logind mock is started and its name has no owner on the bus. The other two start
// the same mock and differ only in whether StandInDesktop reacts to Lock.
enum class Logind { none, ignores_lock, honours_lock };

// The desktop's side of logind: a locker that hears the session's Lock
// signal and, when it honours it, reports the session locked.
class StandInDesktop : public QObject {
    Q_OBJECT

public:
    // The subscription is bound to the path of c1, so a Lock sent to c2 would not arrive here.
    // QDBusConnection takes the slot by its text signature, which is why on_lock is a declared
    // slot of a Q_OBJECT class.
    StandInDesktop(QDBusConnection bus, bool honours) : bus_(std::move(bus)), honours_(honours)
    {
        bus_.connect(logind_service, own_session_path, session_interface, QStringLiteral("Lock"), this,
                     SLOT(on_lock()));
    }

public slots:
    void on_lock()
    {
        // Returning here leaves LockedHint as it was, so the mock records "Lock" on the session
        // with no "SetLockedHint" after it.
        if (!honours_)
            return;
        QDBusMessage message = QDBusMessage::createMethodCall(logind_service, own_session_path, session_interface,
                                                              QStringLiteral("SetLockedHint"));
        // The bool travels as D-Bus type b. The call is sent without waiting, so the slot does not
        // block the event loop, and the mock's record of it is what the rows list as
        // "SetLockedHint".
        message.setArguments({true});
        bus_.asyncCall(message);
    }

private:
    QDBusConnection bus_;
    bool honours_;
};

// A folder of stand-in commands, first on PATH while it lives. Each command
// writes its name and arguments down, then runs its body.
class StandInCommands {
public:
    StandInCommands() : saved_path_(qgetenv("PATH"))
    {
        // The old PATH stays behind the folder, so script bodies still find real tools such as
        // head, tr and dbus-send. The destructor's body restores PATH before the members go, so
        // PATH never names a folder already removed.
        qputenv("PATH", dir_.path().toLocal8Bit() + ':' + saved_path_);
    }
    ~StandInCommands() { qputenv("PATH", saved_path_); }

    void add(const QString& name, const QString& body)
    {
        QFile script(dir_.filePath(name));
        QVERIFY(script.open(QIODevice::WriteOnly));
        // The call is written down before the body runs, so even a command that hangs has already
        // left its line. Running xdg-screensaver with the argument lock appends "xdg-screensaver
        // lock"; a second run would append a second line. The three-argument arg() fills all
        // places in one pass, so a percent sign in the body is not taken for a place.
        script.write(QStringLiteral("#!/bin/sh\necho \"%1 $*\" >> '%2'\n%3\n").arg(name, record(), body).toLocal8Bit());
        // Closing flushes the buffered text, and Linux refuses to execute a file that is still
        // open for writing.
        script.close();
        QVERIFY(script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    }

    QStringList calls() const
    {
        QFile file(record());
        // The first command to run creates the log, so a file that cannot be opened reads as no
        // calls yet.
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QString::fromLocal8Bit(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

private:
    QString record() const { return dir_.filePath(QStringLiteral("calls.log")); }

    QTemporaryDir dir_;
    QByteArray saved_path_;
};

// Cuts off what was logged before the line first and keeps that line itself. If the line is
// missing, the whole log comes back, so a failed comparison shows everything that was printed.
QStringList lines_from(const QStringList& lines, const QString& first)
{
    const qsizetype at = lines.indexOf(first);
    return at < 0 ? lines : lines.mid(at);
}

} // namespace

// QTest columns and QFETCH carry values by metatype, so the enum has to be declared as one. The
// macro specialises a Qt template and therefore stands outside the anonymous namespace.
Q_DECLARE_METATYPE(Logind)

class TestLockDesktops : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void desktops_data();
    void desktops();
    void own_session_is_found_data();
    void own_session_is_found();
    void answers_of_the_wrong_type_are_not_locked_data();
    void answers_of_the_wrong_type_are_not_locked();
    void prepare_connects_to_both_buses();

private:
    // The workstation lock on the private buses, for a Linux session c1 of
    // this process.
    ControllerRig::MakeLock make_lock(const QString& session_id = QStringLiteral("c1"));
    std::unique_ptr<DbusMockTemplate> start_logind();

    // Both buses are started once in initTestCase and serve all the tests. The mocks on them are
    // created inside each test or row and go with it, so a service name is free again for the
    // next.
    std::unique_ptr<PrivateBus> system_bus_;
    std::unique_ptr<PrivateBus> session_bus_;
    // The lock is given this clock while the controller's timing is stepped through rig.clock.
    // Advancing rig.clock therefore does not use up the lock's own time limits.
    SystemClock clock_;
};

void TestLockDesktops::initTestCase()
{
    system_bus_ = std::make_unique<PrivateBus>(PrivateBus::Type::system);
    QVERIFY2(system_bus_->ok(), qPrintable(system_bus_->error()));
    session_bus_ = std::make_unique<PrivateBus>(PrivateBus::Type::session);
    QVERIFY2(session_bus_->ok(), qPrintable(session_bus_->error()));
}

// Returns a factory: the lock is made when the rig calls it. The bus addresses are copied into the
// lambdas, so they do not reach back into the bus objects. The factory itself keeps this for
// clock_, so neither it nor its lock may outlive the test object.
ControllerRig::MakeLock TestLockDesktops::make_lock(const QString& session_id)
{
    SystemLockSetup setup;
    setup.os_name = [] { return QStringLiteral("Linux"); };
    setup.system_bus = [address = system_bus_->address()] {
        return QDBusConnection::connectToBus(address, QStringLiteral("korvane-lock-system"));
    };
    setup.session_bus = [address = session_bus_->address()] {
        return QDBusConnection::connectToBus(address, QStringLiteral("korvane-lock-session"));
    };
    // The process id is the real one of the test, while the user id is the pretend one the mock
    // knows.
    setup.own_session = [session_id] {
        return OwnSession{session_id, static_cast<quint32>(QCoreApplication::applicationPid()), own_uid};
    };
    return [this, setup] { return make_system_lock(clock_, setup); };
}

// Starts the mock, replaces GetUser, then adds the sessions, and gives null if any step fails, so
// callers must check the result. For user id 1000 the new GetUser answers
// /org/freedesktop/login1/user/1000, the path on which own_session_is_found sets Display.
std::unique_ptr<DbusMockTemplate> TestLockDesktops::start_logind()
{
    auto logind = std::make_unique<DbusMockTemplate>(*system_bus_, QStringLiteral("logind"), logind_service);
    if (!logind->start()) {
        qWarning() << logind->last_error();
        return nullptr;
    }
    // The template's GetUser adds a number to a text and fails.
    if (!logind->add_method(logind_path, QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("GetUser"),
                            QStringLiteral("u"), QStringLiteral("o"),
                            QStringLiteral("ret = '/org/freedesktop/login1/user/%d' % args[0]")))
        return nullptr;
    // Both sessions belong to the same user and seat, so only the id, the process id or the user's
    // Display can tell c1 from c2.
    for (const QString& id : {QStringLiteral("c1"), QStringLiteral("c2")}) {
        if (!logind->call(logind_path, mock_interface, QStringLiteral("AddSession"),
                          {id, QStringLiteral("seat0"), own_uid, QStringLiteral("korvane"), true}))
            return nullptr;
    }
    return logind;
}

// Each row describes a desktop and then what must come of it: the log lines after the decision,
// the last message in the window, the number of notifications and the calls made on c1. In the
// GNOME-like row the list of session calls is empty although logind is there, because the first
// method is confirmed and no fallback may be tried.
void TestLockDesktops::desktops_data()
{
    QTest::addColumn<QString>("xdg_screensaver"); // the stand-in's body
    QTest::addColumn<Logind>("logind");
    QTest::addColumn<bool>("gnome");
    QTest::addColumn<bool>("hangs");
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<GuiMessage>("shown");
    QTest::addColumn<int>("notifications");
    QTest::addColumn<QStringList>("session_calls");

    const GuiMessage locked = GuiMessage::update_live_status(0, 0, true);
    // The common start of a failure line; each row adds its own reason. In the noisy row the
    // printf adds 17 bytes after the x's: a newline, 11 for "brak ekranu", 4 for the escape
    // sequence and a last newline. That leaves 4096 - 17 = 4079 x's in the tail. The last newline
    // counts towards the 4096 but does not appear in the logged text.
    const QString xdg_failed = QStringLiteral("[System] Blokada przez xdg-screensaver lock nie zadziałała: polecenie "
                                              "„xdg-screensaver lock” ");
    const QString by_logind = QStringLiteral(
        "[System] Wykonano blokadę ekranu (logind Session.Lock), potwierdzoną przez logind (LockedHint).");

    // Like xdg-screensaver on GNOME: the D-Bus call goes out, nobody waits
    // for its answer, and the command exits 0.
    QTest::newRow("GNOME-like: the screensaver honours Lock")
        << QStringLiteral("dbus-send --bus=\"$KORVANE_TEST_SESSION_BUS\" --type=method_call "
                          "--dest=org.gnome.ScreenSaver /org/gnome/ScreenSaver org.gnome.ScreenSaver.Lock")
        << Logind::ignores_lock << true << false
        << QStringList{QStringLiteral("[System] Wykonano blokadę ekranu (xdg-screensaver lock), potwierdzoną przez "
                                      "org.gnome.ScreenSaver.")}
        << locked << 0 << QStringList{};
    // A failing exit code sends the lock straight to the next method. There the Lock signal makes
    // StandInDesktop set the hint, and that hint is the confirmation the second line reports.
    QTest::newRow("xdg command fails, logind's locker honours Lock")
        << QStringLiteral("exit 1") << Logind::honours_lock << false << false
        << QStringList{xdg_failed + QStringLiteral("zakończyło się kodem 1"), by_logind} << locked << 0
        << QStringList{QStringLiteral("Lock"), QStringLiteral("SetLockedHint")};
    // Of 10 MB of error output, the log line shows the last 4 KiB, escaped.
    QTest::newRow("xdg command fails noisily, logind's locker honours Lock")
        << QStringLiteral("head -c 10000000 /dev/zero | tr '\\0' x >&2; printf '\\nbrak ekranu\\033[2J\\n' >&2; exit 1")
        << Logind::honours_lock << false << false
        << QStringList{xdg_failed + QStringLiteral("zakończyło się kodem 1; wyjście błędów: „…") +
                           QString(4096 - 17, QLatin1Char('x')) + QStringLiteral("\\nbrak ekranu\\x1b[2J”"),
                       by_logind}
        << locked << 0 << QStringList{QStringLiteral("Lock"), QStringLiteral("SetLockedHint")};
    // Exit code 0 is not enough when logind is there to say the session is still unlocked. The
    // first two methods each wait 3.0 s for a confirmation; the last two fail on the call, as
    // nobody owns their names. Only after all four come the error, the failure message and the one
    // notification.
    QTest::newRow("sway-like: everything exits 0, nobody locks")
        << QStringLiteral("exit 0") << Logind::ignores_lock << false << false
        << QStringList{QStringLiteral("[System] Brak potwierdzenia blokady przez xdg-screensaver lock w ciągu 3.0 s."),
                       QStringLiteral("[System] Brak potwierdzenia blokady przez logind Session.Lock w ciągu 3.0 s."),
                       QStringLiteral("[System] Blokada przez org.gnome.ScreenSaver.Lock nie zadziałała: D-Bus "
                                      "odpowiedział błędem org.freedesktop.DBus.Error.ServiceUnknown"),
                       QStringLiteral("[System] Blokada przez org.freedesktop.ScreenSaver.Lock nie zadziałała: D-Bus "
                                      "odpowiedział błędem org.freedesktop.DBus.Error.ServiceUnknown"),
                       QStringLiteral("[ERROR] Blokada ekranu nie powiodła się: ekran NIE jest zablokowany (próbowano: "
                                      "xdg-screensaver lock, logind Session.Lock, org.gnome.ScreenSaver.Lock, "
                                      "org.freedesktop.ScreenSaver.Lock).")}
        << GuiMessage::lock_failed() << 1 << QStringList{QStringLiteral("Lock")};
    // The counterpart to the row above: with no source to ask, exit code 0 is accepted as a lock,
    // logged as unconfirmed, and no further method is tried.
    QTest::newRow("no logind, no screensaver")
        << QStringLiteral("exit 0") << Logind::none << false << false
        << QStringList{QStringLiteral("[System] Blokada ekranu (xdg-screensaver lock) niepotwierdzona: żadne źródło "
                                      "stanu blokady nie jest dostępne (logind (LockedHint), org.gnome.ScreenSaver, "
                                      "org.freedesktop.ScreenSaver).")}
        << locked << 0 << QStringList{};
    // The sleep has to outlast the 5.0 s limit, so that the command is ended by the lock and not
    // by itself. The watchdog's request comes meanwhile and must join the running attempt, which
    // is why the failure and the logind lines appear once.
    QTest::newRow("hanging xdg command: monitoring goes on, then the fallback")
        << QStringLiteral("/bin/sleep 60") << Logind::honours_lock << false << true
        << QStringList{QStringLiteral("[Watchdog] DEAD LOOP — urządzenie utracone (6.0s > 6.0s)"),
                       QStringLiteral("[Core] DEAD LOOP (lock) z powodu: Utrata sygnału (Watchdog 6.0s > 6.0s)"),
                       QStringLiteral("[Core] Poprzednia blokada jeszcze trwa; to żądanie do niej dołącza."),
                       xdg_failed + QStringLiteral("nie zakończyło się w 5.0 s i zostało przerwane"), by_logind}
        << locked << 0 << QStringList{QStringLiteral("Lock"), QStringLiteral("SetLockedHint")};
}

// The order of the locals matters: the mocks, the environment and the commands stand before the
// rig starts its loop, so the lock finds the whole desktop in place. In reverse, the rig is
// destroyed before the things it talks to.
void TestLockDesktops::desktops()
{
    QFETCH(QString, xdg_screensaver);
    QFETCH(Logind, logind);
    QFETCH(bool, gnome);
    QFETCH(bool, hangs);
    QFETCH(QStringList, lines);
    QFETCH(GuiMessage, shown);
    QFETCH(int, notifications);
    QFETCH(QStringList, session_calls);

    std::unique_ptr<DbusMockTemplate> logind_mock;
    std::unique_ptr<StandInDesktop> desktop;
    if (logind != Logind::none) {
        logind_mock = start_logind();
        QVERIFY(logind_mock);
        // It shares the mock's connection and is declared after the mock, so it is destroyed
        // first.
        desktop = std::make_unique<StandInDesktop>(logind_mock->connection(), logind == Logind::honours_lock);
    }
    std::unique_ptr<DbusMockTemplate> gnome_mock;
    if (gnome) {
        gnome_mock = std::make_unique<DbusMockTemplate>(*session_bus_, QStringLiteral("gnome_screensaver"),
                                                        QStringLiteral("org.gnome.ScreenSaver"));
        QVERIFY2(gnome_mock->start(), qPrintable(gnome_mock->last_error()));
    }
    // Started in every row, also where no notification is expected, so that a count of 0 comes
    // from a daemon that was there to receive one.
    DbusMockTemplate notification_daemon(*session_bus_, QStringLiteral("notification_daemon"),
                                         QStringLiteral("org.freedesktop.Notifications"));
    QVERIFY2(notification_daemon.start(), qPrintable(notification_daemon.last_error()));

    qputenv("KORVANE_TEST_SESSION_BUS", session_bus_->address().toUtf8());
    StandInCommands commands;
    commands.add(QStringLiteral("xdg-screensaver"), xdg_screensaver);

    // Capturing begins before the rig exists, so the controller's first lines are in it too;
    // lines_from later drops those before the decision.
    CapturedStdout out;
    ControllerRig rig(ControllerRig::Loop::Started, {}, make_lock());
    // The limits are -70 for the signal and 1.0 s for how long it may stay weak. The readings of
    // -80 below lie under the first, and the clock step of 1.0 between them meets the second.
    rig.controller->on_start_protection(QStringLiteral("Phone"), -70, 1.0);
    QTRY_COMPARE_WITH_TIMEOUT(rig.ble.events(), events({"create 1", "start 1"}), patience_ms);
    // What the window shows, in order. The queue keeps only the newest of
    // live statuses put in a row, so how many of them arrive depends on
    // when they are taken; only the newest of each run is compared.
    QList<GuiMessage> messages;
    // The locked status is itself a live status, so it swallows the ones before it: -80, -80,
    // locked becomes just locked. A failure message is of another kind, so -80, -80, failed
    // becomes -80, failed.
    const auto shown_in_order = [](const QList<GuiMessage>& all) {
        QList<GuiMessage> kept;
        for (const GuiMessage& message : all) {
            const bool live = message.kind == GuiMessage::Kind::update_live_status;
            if (live && !kept.isEmpty() && kept.last().kind == GuiMessage::Kind::update_live_status)
                kept.last() = message;
            else
                kept << message;
        }
        return kept;
    };
    // Each call adds what has arrived since the last one and judges the whole history, so it can
    // be polled again and again without losing messages.
    const auto collect = [&] {
        messages << rig.messages();
        return shown_in_order(messages);
    };
    rig.on_loop([&] {
        rig.ble.advertise(QStringLiteral("Phone"), -80); // begins a weak period
        rig.clock.advance(1.0);
        rig.ble.advertise(QStringLiteral("Phone"), -80); // decides the lock
    });
    QList<GuiMessage> expected{GuiMessage::update_live_status(-80.0, -80, false),
                               GuiMessage::update_live_status(-80.0, -80, false)};
    if (hangs) {
        // The script notes its call before it sleeps, so this line in the log shows that the
        // command is under way when the next reading is sent.
        QTRY_COMPARE_WITH_TIMEOUT(commands.calls(), QStringList{QStringLiteral("xdg-screensaver lock")}, 5000);
        // While the command hangs, readings reach the window and the
        // watchdog counts; its lock joins the one under way.
        rig.on_loop([&] { rig.ble.advertise(QStringLiteral("Phone"), -50); });
        // The smoothed value moves three tenths of the way to the new reading: 0.7 * -80 + 0.3 *
        // -50 = -71. The status still says not locked, as the attempt has not ended.
        expected << GuiMessage::update_live_status(-71.0, -50, false);
        expected = shown_in_order(expected);
        QCOMPARE(collect(), expected);
        // Seven seconds without a reading take the watchdog past its 6.0 s limit.
        rig.on_loop([&] { rig.clock.advance(7.0); });
        // Had the command already been ended, the reading and the watchdog would have been handled
        // after the hang and not during it.
        QVERIFY2(!out.lines().join(QLatin1Char('\n')).contains(QStringLiteral("nie zakończyło się")),
                 "the command ended too early to show anything");
        // The watchdog's request joins the running attempt and must not put anything new in the
        // window, so the expected messages are unchanged.
        QCOMPARE(collect(), expected);
    }
    expected << shown;
    expected = shown_in_order(expected);
    // The limit leaves room for the slowest rows, which spend 5.0 s on the hanging command or
    // twice 3.0 s on missing confirmations.
    QTRY_COMPARE_WITH_TIMEOUT(collect(), expected, 30000);

    const QString decided = QStringLiteral("[Core] Blokada natywna z powodu: Niski sygnał (EMA RSSI: -80.0) przez 1.0s");
    // The whole rest of the log is compared, so an extra, missing or reordered line fails the row.
    QCOMPARE(lines_from(out.lines(), decided), QStringList{decided} + lines);
    QTRY_COMPARE_WITH_TIMEOUT(notification_daemon.call_names(notifications_path).count(QStringLiteral("Notify")),
                              notifications, 10000);
    if (logind_mock)
        QCOMPARE(logind_mock->call_names(own_session_path), session_calls);
    // One attempt, and nothing more after it.
    QCOMPARE(commands.calls(), QStringList{QStringLiteral("xdg-screensaver lock")});
    // collect has already taken the messages up to the final one, so whatever is found here came
    // after it.
    QCOMPARE(rig.messages(), QList<GuiMessage>{});
    qunsetenv("KORVANE_TEST_SESSION_BUS");
}

// The int column holds a LockState, which spares that enum a metatype declaration.
void TestLockDesktops::own_session_is_found_data()
{
    QTest::addColumn<QString>("session_id");
    QTest::addColumn<bool>("by_pid");   // logind answers GetSessionByPID
    QTest::addColumn<bool>("display");  // the user's display session is c1
    QTest::addColumn<int>("state");

    // c1 is locked, c2 is not: the answer tells which one was found.
    QTest::newRow("XDG_SESSION_ID") << "c1" << false << false << int(LockState::locked);
    // The process id and the display session both point to the locked c1 here. The answer unlocked
    // can only come from c2, so it proves that the session id goes before the other two.
    QTest::newRow("XDG_SESSION_ID names another session") << "c2" << true << true << int(LockState::unlocked);
    QTest::newRow("the process id") << "" << true << false << int(LockState::locked);
    QTest::newRow("the user's display session") << "" << false << true << int(LockState::locked);
    QTest::newRow("no session at all") << "" << false << false << int(LockState::absent);
}

void TestLockDesktops::own_session_is_found()
{
    QFETCH(QString, session_id);
    QFETCH(bool, by_pid);
    QFETCH(bool, display);
    QFETCH(int, state);

    const auto logind = start_logind();
    QVERIFY(logind);
    // Only c1 is marked locked; c2 keeps the hint it was added with.
    QVERIFY(logind->call(own_session_path, session_interface, QStringLiteral("SetLockedHint"), {true}));
    const qint64 pid = QCoreApplication::applicationPid();
    if (by_pid) {
        // The answer is c1 for this very process id and c2 for any other, so asking with a wrong
        // id would show up as unlocked instead of locked.
        QVERIFY(logind->add_method(logind_path, QStringLiteral("org.freedesktop.login1.Manager"),
                                   QStringLiteral("GetSessionByPID"), QStringLiteral("u"), QStringLiteral("o"),
                                   QStringLiteral("ret = '%1' if args[0] == %2 else '%3'")
                                       .arg(own_session_path)
                                       .arg(pid)
                                       .arg(other_session_path)));
    }
    if (display) {
        const QString user = QStringLiteral("/org/freedesktop/login1/user/%1").arg(own_uid);
        // Display is a structure of a session id and an object path, type (so). The added method
        // builds it in Python inside the mock, where the types can be given exactly, and sets it
        // as a property.
        QVERIFY(logind->add_method(user, user_interface, QStringLiteral("KorvaneShowDisplay"), {}, {},
                                   QStringLiteral("self.Set('%1', 'Display', dbus.Struct(('c1', "
                                                  "dbus.ObjectPath('%2')), signature='so'))")
                                       .arg(user_interface, own_session_path)));
        // Adding the method only defines it; Display changes when it is called.
        QVERIFY(logind->call(user, user_interface, QStringLiteral("KorvaneShowDisplay"), {}));
    }

    const auto session = std::make_shared<LogindSession>(
        system_bus_->connect(QStringLiteral("korvane-lock-system")),
        OwnSession{session_id, static_cast<quint32>(pid), own_uid});
    LogindLockedHint hint(session);
    // Empty means the callback has not run yet, which keeps a missing reply apart from the valid
    // answer LockState::absent.
    std::optional<LockState> answer;
    hint.query([&](LockState s) { answer = s; });
    QTRY_VERIFY_WITH_TIMEOUT(answer.has_value(), 10000);
    QCOMPARE(int(*answer), state);
}

void TestLockDesktops::answers_of_the_wrong_type_are_not_locked_data()
{
    QTest::addColumn<bool>("gnome"); // else logind
    // The text is a D-Bus signature, a colon and the value, as in "u:1".
    QTest::addColumn<QString>("setup"); // Python for GetActive, or the value of LockedHint
    QTest::addColumn<int>("state");

    // The controls: the right types are read.
    QTest::newRow("LockedHint true") << false << "b:true" << int(LockState::locked);
    QTest::newRow("GetActive true") << true << "b:True" << int(LockState::locked);
    // Anything else cannot tell, and is never taken for "locked".
    QTest::newRow("LockedHint as a string") << false << "s:true" << int(LockState::absent);
    QTest::newRow("LockedHint as a number") << false << "u:1" << int(LockState::absent);
    QTest::newRow("GetActive answers a string") << true << "s:'true'" << int(LockState::absent);
    QTest::newRow("GetActive answers a number") << true << "u:1" << int(LockState::absent);
    QTest::newRow("GetActive answers two values") << true << "bb:(True, True)" << int(LockState::absent);
}

void TestLockDesktops::answers_of_the_wrong_type_are_not_locked()
{
    QFETCH(bool, gnome);
    QFETCH(QString, setup);
    QFETCH(int, state);

    const QString signature = setup.section(QLatin1Char(':'), 0, 0);
    // Everything after the first colon is taken, so "bb:(True, True)" gives the signature bb and
    // the value (True, True).
    const QString value = setup.section(QLatin1Char(':'), 1);
    std::optional<LockState> answer;
    if (gnome) {
        DbusMockTemplate screensaver(*session_bus_, QStringLiteral("gnome_screensaver"),
                                     QStringLiteral("org.gnome.ScreenSaver"));
        QVERIFY2(screensaver.start(), qPrintable(screensaver.last_error()));
        // Replaces the template's GetActive by one whose declared result type is the row's
        // signature, so the reply really carries that type on the bus.
        QVERIFY(screensaver.add_method(gnome_path, QStringLiteral("org.gnome.ScreenSaver"), QStringLiteral("GetActive"),
                                       {}, signature, QStringLiteral("ret = %1").arg(value)));
        ScreensaverActive active(session_bus_->connect(QStringLiteral("korvane-lock-session")), Screensaver::gnome());
        active.query([&](LockState s) { answer = s; });
        // The wait has to stay inside this block, because the mock and the query object end with
        // it.
        QTRY_VERIFY_WITH_TIMEOUT(answer.has_value(), 10000);
    } else {
        const auto logind = start_logind();
        QVERIFY(logind);
        QVariant hint;
        // The C++ type held in the QVariant decides the D-Bus type sent: bool becomes b, QString s
        // and uint u.
        if (signature == QLatin1String("b"))
            hint = value == QLatin1String("true");
        else if (signature == QLatin1String("s"))
            hint = value;
        else
            hint = QVariant::fromValue(value.toUInt());
        // Set expects a variant as its third argument, so the value is wrapped in QDBusVariant;
        // unwrapped it would go out as a bare b, s or u. Writing the property directly also allows
        // types other than bool.
        QVERIFY(logind->call(own_session_path, properties_interface, QStringLiteral("Set"),
                             {session_interface, QStringLiteral("LockedHint"), QVariant::fromValue(QDBusVariant(hint))}));
        const auto session = std::make_shared<LogindSession>(
            system_bus_->connect(QStringLiteral("korvane-lock-system")),
            OwnSession{QStringLiteral("c1"), static_cast<quint32>(QCoreApplication::applicationPid()), own_uid});
        LogindLockedHint locked_hint(session);
        locked_hint.query([&](LockState s) { answer = s; });
        QTRY_VERIFY_WITH_TIMEOUT(answer.has_value(), 10000);
    }
    QCOMPARE(int(*answer), state);
}

// The bus lambdas note each lookup, which shows when and in what order the lock asks for its
// connections. They hold looked_up by reference, so it is declared before the lock and outlives
// it.
void TestLockDesktops::prepare_connects_to_both_buses()
{
    SystemLockSetup setup;
    setup.os_name = [] { return QStringLiteral("Linux"); };
    QStringList looked_up;
    setup.system_bus = [&looked_up, address = system_bus_->address()] {
        looked_up << QStringLiteral("system");
        // Connection names are shared across the process. Names of their own keep the connections
        // of the other tests from making these checks pass.
        return QDBusConnection::connectToBus(address, QStringLiteral("korvane-prepare-system"));
    };
    setup.session_bus = [&looked_up, address = session_bus_->address()] {
        looked_up << QStringLiteral("session");
        return QDBusConnection::connectToBus(address, QStringLiteral("korvane-prepare-session"));
    };
    setup.own_session = [] { return OwnSession{}; };
    const auto lock = make_system_lock(clock_, setup);
    // Making a QDBusConnection from a name only looks it up and opens nothing, so this shows that
    // creating the lock has not connected yet.
    QVERIFY(!QDBusConnection(QStringLiteral("korvane-prepare-system")).isConnected());
    lock->prepare();
    // Each bus is looked up exactly once, the system bus first.
    QCOMPARE(looked_up, QStringList({QStringLiteral("system"), QStringLiteral("session")}));
    QVERIFY(QDBusConnection(QStringLiteral("korvane-prepare-system")).isConnected());
    QVERIFY(QDBusConnection(QStringLiteral("korvane-prepare-session")).isConnected());
}

// A QCoreApplication is enough: it gives the event loop that D-Bus replies and the QTRY waits
// need, without a display.
QTEST_GUILESS_MAIN(TestLockDesktops)
#include "test_lock_desktops.moc"
