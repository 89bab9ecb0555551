// The workstation lock on pretend Linux desktops: python3-dbusmock's own
// logind (private system bus), gnome_screensaver and notification_daemon
// (private session bus) templates, a stand-in desktop that honours or
// ignores logind's Lock signal, and stand-in lock commands first on PATH.
// The lock runs as in the program: from the controller on the worker loop,
// decided by an advertisement.
// Kept as one program: the cases share the buses, the stand-ins and the rig.
#include "core/system_clock.h"
#include "lock/logind_lock.h"
#include "lock/screensaver_lock.h"
#include "lock/system_lock.h"
#include "support/captured_stdout.h"
#include "support/controller_rig.h"
#include "support/dbus_mock_template.h"
#include "support/patience.h"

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

const QString logind_service = QStringLiteral("org.freedesktop.login1");
const QString logind_path = QStringLiteral("/org/freedesktop/login1");
const QString session_interface = QStringLiteral("org.freedesktop.login1.Session");
const QString user_interface = QStringLiteral("org.freedesktop.login1.User");
const QString mock_interface = QStringLiteral("org.freedesktop.DBus.Mock");
const QString properties_interface = QStringLiteral("org.freedesktop.DBus.Properties");
// The object path of session c1, the one the lock is told is its own. The c2 path names a second
// session of the same user, so a wrong choice between the two can be seen.
const QString own_session_path = QStringLiteral("/org/freedesktop/login1/session/c1");
const QString other_session_path = QStringLiteral("/org/freedesktop/login1/session/c2");
const QString gnome_path = QStringLiteral("/org/gnome/ScreenSaver");
const QString notifications_path = QStringLiteral("/org/freedesktop/Notifications");
// The user id given to the mock sessions c1 and c2 and to OwnSession, whoever runs the tests.
// Session c3 gets 2000, so comparing ids tells it apart.
constexpr quint32 own_uid = 1000;

enum class Logind { none, ignores_lock, honours_lock };

// The desktop's side of logind: a locker that hears the session's Lock
// signal and, when it honours it, reports the session locked.
class StandInDesktop : public QObject {
    Q_OBJECT

public:
    StandInDesktop(QDBusConnection bus, bool honours) : bus_(std::move(bus)), honours_(honours)
    {
        // Hears Lock on c1's path alone. The slot is found by its text at run time, so renaming
        // on_lock without changing this string still compiles but leaves the signal unheard.
        bus_.connect(logind_service, own_session_path, session_interface, QStringLiteral("Lock"), this,
                     SLOT(on_lock()));
    }

public slots:
    // Runs on the thread that created this object, so it needs that thread's event loop to turn.
    // The QTRY_ waits of the test do that while the controller works on its own loop.
    void on_lock()
    {
        if (honours_)
            set_hint(true);
    }

private:
    // Asks the logind mock to change LockedHint, as a real locker would. The mock records this
    // call too, which is why rows with an honouring locker expect "SetLockedHint" after "Lock" on
    // c1's path.
    void set_hint(bool locked)
    {
        QDBusMessage message = QDBusMessage::createMethodCall(logind_service, own_session_path, session_interface,
                                                              QStringLiteral("SetLockedHint"));
        message.setArguments({locked});
        // Sent without waiting for the reply, so the hint turns true a little after Lock. The lock
        // under test has to wait for its confirmation and cannot find it at once.
        bus_.asyncCall(message);
    }

    QDBusConnection bus_;
    bool honours_;
};

// A folder of stand-in commands, first on PATH while it lives. Each command
// writes its name and arguments down, then runs its body.
class StandInCommands {
public:
    StandInCommands() : saved_path_(qgetenv("PATH"))
    {
        qputenv("PATH", dir_.path().toLocal8Bit() + ':' + saved_path_);
    }
    ~StandInCommands() { qputenv("PATH", saved_path_); }

    // A failed QVERIFY here marks the test as failed but returns from this method alone; the
    // calling test function goes on.
    void add(const QString& name, const QString& body)
    {
        QFile script(dir_.filePath(name));
        QVERIFY(script.open(QIODevice::WriteOnly));
        // The echo comes before the body, so a command that hangs or fails is still recorded:
        // "xdg-screensaver" run with "lock" leaves the line "xdg-screensaver lock". The three
        // texts are filled in by one arg call, so a percent sign in the body is not taken for a
        // placeholder.
        script.write(QStringLiteral("#!/bin/sh\necho \"%1 $*\" >> '%2'\n%3\n").arg(name, record(), body).toLocal8Bit());
        // Closing writes the buffered text out and ends the write access, which the system does
        // not allow on a file being executed.
        script.close();
        QVERIFY(script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    }

    // One entry for each recorded run, oldest first. The log file is created by the first command
    // that runs, so a file that cannot be opened counts as no calls yet, and callers can poll
    // this.
    QStringList calls() const
    {
        QFile file(record());
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QString::fromLocal8Bit(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

private:
    QString record() const { return dir_.filePath(QStringLiteral("calls.log")); }

    QTemporaryDir dir_;
    QByteArray saved_path_;
};

// Drops what stands before the given line, so that start-up messages do not enter the comparison:
// {a, b, c} with b gives {b, c}. When the line is absent the whole list comes back, and a failed
// comparison then prints everything that was logged.
QStringList lines_from(const QStringList& lines, const QString& first)
{
    const qsizetype at = lines.indexOf(first);
    return at < 0 ? lines : lines.mid(at);
}

} // namespace

// Lets the test tables carry the enum in QTest::addColumn and QFETCH. The macro specialises a
// template of the global namespace, so it has to stand outside the unnamed one.
Q_DECLARE_METATYPE(Logind)

class TestLockDesktops : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void desktops_data();
    void desktops();
    void hostile_sessions_data();
    void hostile_sessions();
    void own_session_is_found_data();
    void own_session_is_found();
    void answers_of_the_wrong_type_are_not_locked_data();
    void answers_of_the_wrong_type_are_not_locked();
    void prepare_connects_to_both_buses();

private:
    // The desktop's side on the private buses: logind (if any) with the
    // stand-in locker, a GNOME-like screensaver (if asked for) and the
    // notification daemon.
    struct PretendDesktop {
        // Members are destroyed in reverse order, so the locker goes before the logind mock whose
        // connection it uses. Pointers for parts that a case did not ask for stay null.
        std::unique_ptr<DbusMockTemplate> logind;
        std::unique_ptr<StandInDesktop> locker;
        std::unique_ptr<DbusMockTemplate> gnome;
        std::unique_ptr<DbusMockTemplate> notifications;
    };
    // Fills the given struct and returns false as soon as one part does not start. The parts
    // started before that stay in the struct, and callers end the test on false.
    bool start_pretend_desktop(PretendDesktop& desktop, Logind logind, bool gnome);

    // The workstation lock on the private buses, for a Linux session c1 of
    // this process.
    ControllerRig::MakeLock make_lock(const QString& session_id = QStringLiteral("c1"));
    std::unique_ptr<DbusMockTemplate> start_logind();

    // Both buses are started once and shared by the cases, while the mocks on them are made anew
    // in each case.
    std::unique_ptr<PrivateBus> system_bus_;
    std::unique_ptr<PrivateBus> session_bus_;
    // The clock handed to the lock. The controller's clock is the rig's, moved by hand; the lock's
    // waits of 3.0 s and 5.0 s run out without anyone moving that one.
    SystemClock clock_;
};

// QtTest calls this before the first test. If a check fails here, the test functions are not run,
// so they can use both bus pointers without testing them.
void TestLockDesktops::initTestCase()
{
    system_bus_ = std::make_unique<PrivateBus>(PrivateBus::Type::system);
    QVERIFY2(system_bus_->ok(), qPrintable(system_bus_->error()));
    session_bus_ = std::make_unique<PrivateBus>(PrivateBus::Type::session);
    QVERIFY2(session_bus_->ok(), qPrintable(session_bus_->error()));
}

// Builds the setup with every lookup replaced: the system name, both buses and the session. An
// empty session_id stands for a program without XDG_SESSION_ID.
ControllerRig::MakeLock TestLockDesktops::make_lock(const QString& session_id)
{
    SystemLockSetup setup;
    setup.os_name = [] { return QStringLiteral("Linux"); };
    // The address is copied into the lambda, so the lookup does not touch the PrivateBus object
    // later. Qt keeps connections by name for the whole process: asking again with a name that is
    // still open gives back the same connection.
    setup.system_bus = [address = system_bus_->address()] {
        return QDBusConnection::connectToBus(address, QStringLiteral("korvane-lock-system"));
    };
    setup.session_bus = [address = session_bus_->address()] {
        return QDBusConnection::connectToBus(address, QStringLiteral("korvane-lock-session"));
    };
    // The process id is the real one, but the user id is own_uid, because it has to match the
    // owner given to c1 in start_logind.
    setup.own_session = [session_id] {
        return OwnSession{session_id, static_cast<quint32>(QCoreApplication::applicationPid()), own_uid};
    };
    // Returns a factory and connects to nothing yet; the lock is made when the rig calls it. The
    // setup is copied in, but the fixture is captured by pointer and must outlive the call.
    return [this, setup] { return make_system_lock(clock_, setup); };
}

bool TestLockDesktops::start_pretend_desktop(PretendDesktop& desktop, Logind logind, bool gnome)
{
    if (logind != Logind::none) {
        desktop.logind = start_logind();
        if (!desktop.logind)
            return false;
        // The locker is made from the mock's own connection, so the mock has to be running first.
        // It is listening before the case creates its controller, so the Lock signal finds it
        // ready.
        desktop.locker = std::make_unique<StandInDesktop>(desktop.logind->connection(), logind == Logind::honours_lock);
    }
    const auto start = [this](const QString& name, const QString& service) {
        auto mock = std::make_unique<DbusMockTemplate>(*session_bus_, name, service);
        if (!mock->start()) {
            qWarning() << mock->last_error();
            // The type is spelled out because both returns of the lambda must have the same type;
            // a plain nullptr would not compile here.
            return std::unique_ptr<DbusMockTemplate>();
        }
        return mock;
    };
    // The assignment happens only when the case asks for a screensaver. Otherwise
    // org.gnome.ScreenSaver has no owner on the bus, and the log lines about a service that is not
    // running rely on that.
    if (gnome && !(desktop.gnome = start(QStringLiteral("gnome_screensaver"), QStringLiteral("org.gnome.ScreenSaver"))))
        return false;
    // Started for each row of both tables, as every row states how many Notify calls it expects,
    // even when that is 0.
    desktop.notifications = start(QStringLiteral("notification_daemon"), QStringLiteral("org.freedesktop.Notifications"));
    return desktop.notifications != nullptr;
}

// Sets up three sessions on the mock: c1 and c2 of this user, unlocked, and c3 of user 2000,
// locked. Returns null if any step fails, so a caller never works with half of them.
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
    // c2 is there as a trap: code that picked it in place of c1 would read another lock state in
    // own_session_is_found.
    for (const QString& id : {QStringLiteral("c1"), QStringLiteral("c2")}) {
        if (!logind->call(logind_path, mock_interface, QStringLiteral("AddSession"),
                          {id, QStringLiteral("seat0"), own_uid, QStringLiteral("korvane"), true}))
            return nullptr;
    }
    // Another user's session, locked: never to be taken for this one.
    if (!logind->call(logind_path, mock_interface, QStringLiteral("AddSession"),
                      {QStringLiteral("c3"), QStringLiteral("seat0"), 2000u, QStringLiteral("other"), true}) ||
        !logind->call(QStringLiteral("/org/freedesktop/login1/session/c3"), session_interface,
                      QStringLiteral("SetLockedHint"), {true}))
        return nullptr;
    return logind;
}

// The lines of a free desktop's ways that are not there: screensavers
// without an owner, no xscreensaver.
QStringList missing_ways(const QStringList& screensavers)
{
    // One line for each name in the order given, then the one for xscreensaver. For
    // all_screensavers that makes seven lines. The order matters, because callers compare the log
    // as a whole list.
    QStringList lines;
    for (const QString& name : screensavers)
        lines << QStringLiteral("[System] Blokada przez %1.Lock nie zadziałała: usługa %1 nie działa").arg(name);
    lines << QStringLiteral("[System] Blokada przez xscreensaver-command -lock nie zadziałała: polecenie "
                            "„xscreensaver-command -lock” zakończyło się kodem 1");
    return lines;
}

// The order is the one in which the lock tries these services and also lists their states.
// all_ways repeats the same six names in the same order, so a change here needs the same change
// there.
const QStringList all_screensavers{"org.gnome.ScreenSaver", "org.gnome.Shell.ScreenShield", "org.freedesktop.ScreenSaver",
                                   "org.mate.ScreenSaver", "org.cinnamon.ScreenSaver", "org.xfce.ScreenSaver"};
const QString all_ways = QStringLiteral(
    "xdg-screensaver lock, logind Session.Lock, org.gnome.ScreenSaver.Lock, org.gnome.Shell.ScreenShield.Lock, "
    "org.freedesktop.ScreenSaver.Lock, "
    "org.mate.ScreenSaver.Lock, org.cinnamon.ScreenSaver.Lock, org.xfce.ScreenSaver.Lock, xscreensaver-command -lock");

// Builds the list of states as the log prints it: "logind (LockedHint): " and the given word, then
// "brak" (none) for the six screensavers and for xscreensaver. It therefore fits only rows in
// which no screensaver runs.
QString states(const QString& logind)
{
    QStringList all{QStringLiteral("logind (LockedHint): ") + logind};
    for (const QString& name : all_screensavers)
        all << name + QStringLiteral(": brak");
    all << QStringLiteral("xscreensaver: brak");
    return all.join(QStringLiteral(", "));
}

// The pause after a first failed attempt is 5.0 s. The retries in hostile_sessions show the pauses
// that follow it, 10.0 and 20.0 s.
const QString retry_line = QStringLiteral("[Core] Ekran nie jest potwierdzony jako zablokowany; ponowię blokadę za 5.0 s.");

// Each row describes a desktop and what must come of one lock attempt on it. The column "lines"
// holds every log line after the deciding one, complete and in order, so a new log message in the
// lock changes these rows.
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

    // What the window gets for a confirmed lock: a live status with both readings at 0 and the
    // locked flag set.
    const GuiMessage locked = LiveStatus{0, 0, true};
    // The shared start of the line for a failed command; rows add how it ended. The noisy row
    // expects 4096 - 17 = 4079 letters x, because the last 4096 bytes also hold the 17 of the
    // final printf: a newline, 11 for "brak ekranu", 4 for the escape sequence and a last newline,
    // which the log line leaves out.
    const QString xdg_failed = QStringLiteral("[System] Blokada przez xdg-screensaver lock nie zadziałała: polecenie "
                                              "„xdg-screensaver lock” ");
    const QString by_logind = QStringLiteral(
        "[System] Wykonano blokadę ekranu (logind Session.Lock), potwierdzoną przez logind (LockedHint).");

    // Like xdg-screensaver on GNOME: the D-Bus call goes out, nobody waits
    // for its answer, and the command exits 0.
    QTest::newRow("GNOME-like: the screensaver honours Lock")
        << QStringLiteral("dbus-send --bus=\"$KORVANE_TEST_SESSION_BUS\" --type=method_call "
                          "--dest=org.gnome.ScreenSaver /org/gnome/ScreenSaver org.gnome.ScreenSaver.Lock")
        << Logind::none << true << false
        << QStringList{QStringLiteral("[System] Wykonano blokadę ekranu (xdg-screensaver lock), potwierdzoną przez "
                                      "org.gnome.ScreenSaver.")}
        << locked << 0 << QStringList{};
    // A failing exit code is enough to move on to logind without waiting for a confirmation, so no
    // line about 3.0 s is expected here.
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
    // Both commands seem to work, so the lock waits 3.0 s for a confirmation after each before it
    // tries the rest. logind can be asked and says "odblokowany" (unlocked), which makes the
    // outcome LockFailed and not merely unconfirmed.
    QTest::newRow("sway-like: everything exits 0, nobody locks")
        << QStringLiteral("exit 0") << Logind::ignores_lock << false << false
        << (QStringList{QStringLiteral("[System] Brak potwierdzenia blokady przez xdg-screensaver lock w ciągu 3.0 s."),
                        QStringLiteral("[System] Brak potwierdzenia blokady przez logind Session.Lock w ciągu 3.0 s.")} +
            missing_ways(all_screensavers) +
            QStringList{QStringLiteral("[ERROR] Blokada ekranu nie powiodła się: ekran NIE jest zablokowany "
                                       "(próbowano: %1; stan: %2).")
                            .arg(all_ways, states(QStringLiteral("odblokowany"))),
                        retry_line})
        << GuiMessage{LockFailed{}} << 1 << QStringList{QStringLiteral("Lock")};
    // The command exits 0 as in the row before, but here no source can tell the lock state. That
    // gives LockUnconfirmed, with one notification all the same. The first way has no waiting
    // line, as there is nobody to wait for.
    QTest::newRow("no logind, no screensaver")
        << QStringLiteral("exit 0") << Logind::none << false << false
        << (QStringList{QStringLiteral("[System] Blokada przez logind Session.Lock nie zadziałała: nie znaleziono "
                                       "sesji logind tego programu")} +
            missing_ways(all_screensavers) +
            QStringList{QStringLiteral("[System] Blokada ekranu (xdg-screensaver lock) niepotwierdzona: żadne źródło "
                                       "stanu blokady jej nie potwierdziło (%1).")
                            .arg(states(QStringLiteral("brak"))),
                        retry_line})
        << GuiMessage{LockUnconfirmed{}} << 1 << QStringList{};
    // The command sleeps far beyond its limit of 5.0 s. The watchdog's own request falls into that
    // time and joins the running attempt, so its three lines come before the one about the command
    // being stopped.
    QTest::newRow("hanging xdg command: monitoring goes on, then the fallback")
        << QStringLiteral("/bin/sleep 60") << Logind::honours_lock << false << true
        << QStringList{QStringLiteral("[Watchdog] DEAD LOOP — urządzenie utracone (6.0s > 6.0s)"),
                       QStringLiteral("[Core] DEAD LOOP (lock) z powodu: Utrata sygnału (Watchdog 6.0s > 6.0s)"),
                       QStringLiteral("[Core] Poprzednia blokada jeszcze trwa; to żądanie do niej dołącza."),
                       xdg_failed + QStringLiteral("nie zakończyło się w 5.0 s i zostało przerwane"), by_logind}
        << locked << 0 << QStringList{QStringLiteral("Lock"), QStringLiteral("SetLockedHint")};
}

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

    // Declared before the rig, and so destroyed after it: the mocks are still there while the
    // controller and its lock shut down.
    PretendDesktop pretend;
    QVERIFY(start_pretend_desktop(pretend, logind, gnome));
    std::unique_ptr<DbusMockTemplate>& logind_mock = pretend.logind;
    DbusMockTemplate& notification_daemon = *pretend.notifications;

    qputenv("KORVANE_TEST_SESSION_BUS", session_bus_->address().toUtf8());
    StandInCommands commands;
    commands.add(QStringLiteral("xdg-screensaver"), xdg_screensaver);
    // No xscreensaver runs on this display.
    commands.add(QStringLiteral("xscreensaver-command"), QStringLiteral("exit 1"));

    // Capturing starts before the rig exists, so the controller's first lines are caught too.
    CapturedStdout out;
    ControllerRig rig(ControllerRig::Loop::Started, {}, make_lock());
    // The limit is -70 and the signal has to stay below it for 1.0 s, as the expected reason
    // "przez 1.0s" shows.
    rig.controller->on_start_protection(QStringLiteral("Phone"), -70, 1.0);
    // Protection starts on the worker loop, so the test waits until scanning has begun before it
    // sends an advertisement.
    QTRY_COMPARE_WITH_TIMEOUT(rig.ble.events(), events({"create 1", "start 1"}), patience_ms);
    // What the window shows, in order. The queue keeps only the newest of
    // live statuses put in a row, so how many of them arrive depends on
    // when they are taken; only the newest of each run is compared.
    QList<GuiMessage> messages;
    // Keeps the last live status of each run and every other message: {followed, live 1, live 2,
    // failed, live 3} becomes {followed, live 2, failed, live 3}. Running it on its own result
    // changes nothing, so expected lists can be passed through it again after each addition.
    const auto shown_in_order = [](const QList<GuiMessage>& all) {
        QList<GuiMessage> kept;
        for (const GuiMessage& message : all) {
            const bool live = std::holds_alternative<LiveStatus>(message);
            if (live && !kept.isEmpty() && std::holds_alternative<LiveStatus>(kept.last()))
                kept.last() = message;
            else
                kept << message;
        }
        return kept;
    };
    // rig.messages() hands out what is new and empties the queue, so the pieces are gathered in
    // messages. That makes it fit for the QTRY_ macros, which evaluate it many times.
    const auto collect = [&] {
        messages << rig.messages();
        return shown_in_order(messages);
    };
    // All three steps run in one go on the worker loop. The first -80 is below -70 and starts the
    // weak period; after exactly 1.0 s the second one finds it long enough. The average stays at
    // -80.0, the value in the deciding line.
    rig.on_loop([&] {
        rig.ble.advertise(QStringLiteral("Phone"), -80); // begins a weak period
        rig.clock.advance(1.0);
        rig.ble.advertise(QStringLiteral("Phone"), -80); // decides the lock
    });
    // The device followed is named first, as it is first heard.
    QList<GuiMessage> expected{FollowedDevice{QStringLiteral("Phone"), QString(), false, false},
                               LiveStatus{-80.0, -80, false}, LiveStatus{-80.0, -80, false}};
    if (hangs) {
        // Waits for the record of the call, which the script writes before it sleeps, so what
        // follows really happens while the command hangs.
        QTRY_COMPARE_WITH_TIMEOUT(commands.calls().filter(QStringLiteral("xdg-screensaver")),
                                  QStringList{QStringLiteral("xdg-screensaver lock")}, 5000);
        // While the command hangs, readings reach the window and the
        // watchdog counts; its lock joins the one under way.
        rig.on_loop([&] { rig.ble.advertise(QStringLiteral("Phone"), -50); });
        // The average moves from -80 to -71.0 on a reading of -50, which fits a weight of 0.3 for
        // the new value: 0.3 * -50 + 0.7 * -80 = -15 - 56 = -71.
        expected << GuiMessage{LiveStatus{-71.0, -50, false}};
        // The new status follows two other live ones, so the three shrink to the newest and two
        // messages are left in the list.
        expected = shown_in_order(expected);
        QCOMPARE(collect(), expected);
        // Seven seconds on the rig's clock pass the watchdog's limit of 6.0 s, while hardly any
        // real time goes by for the command.
        rig.on_loop([&] { rig.clock.advance(7.0); });
        // The command's limit of 5.0 s runs in real time. If it has passed already, the checks
        // above did not happen during the hang and prove nothing, so the test stops here.
        QVERIFY2(!out.lines().join(QLatin1Char('\n')).contains(QStringLiteral("nie zakończyło się")),
                 "the command ended too early to show anything");
        // The window hears nothing new from the watchdog's request, because that one waits for the
        // outcome of the attempt it joined.
        QCOMPARE(collect(), expected);
    }
    // A locked status takes the place of the last live status when the list is shrunk, whereas
    // LockFailed or LockUnconfirmed is added after it.
    expected << shown;
    expected = shown_in_order(expected);
    // Thirty seconds leave room for the slowest rows, such as two confirmation waits of 3.0 s or a
    // command stopped after 5.0 s.
    QTRY_COMPARE_WITH_TIMEOUT(collect(), expected, 30000);

    // The line with which the controller decides the lock. Comparison starts at it, and from there
    // on the log must match line by line.
    const QString decided = QStringLiteral("[Core] Blokada natywna z powodu: Niski sygnał (EMA RSSI: -80.0) przez 1.0s");
    QTRY_COMPARE_WITH_TIMEOUT(lines_from(out.lines(), decided), QStringList{decided} + lines, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(notification_daemon.call_names(notifications_path).count(QStringLiteral("Notify")),
                              notifications, 10000);
    // Null in the rows without logind, where there are no session calls to compare.
    if (logind_mock)
        QCOMPARE(logind_mock->call_names(own_session_path), session_calls);
    // One attempt, and nothing more after it: a retry waits for the
    // monitor's clock, which stands still here.
    QCOMPARE(commands.calls().filter(QStringLiteral("xdg-screensaver")), QStringList{QStringLiteral("xdg-screensaver lock")});
    // The earlier waits have emptied the queue, so anything found now was sent after the final
    // outcome.
    QCOMPARE(rig.messages(), QList<GuiMessage>{});
    qunsetenv("KORVANE_TEST_SESSION_BUS");
}

// Sessions that would talk Korvane into "locked", or into giving up. The
// device falls silent; the watchdog asks for the lock, and the monitor's
// clock is moved on by hand for each retry.
void TestLockDesktops::hostile_sessions_data()
{
    QTest::addColumn<QString>("xdg_screensaver"); // the stand-in's body
    QTest::addColumn<Logind>("logind");
    QTest::addColumn<QString>("session_id");
    QTest::addColumn<QString>("get_active");      // the GNOME-like screensaver's GetActive, empty: none runs
    QTest::addColumn<QString>("lock");            // and its Lock
    // The values follow the announced pauses, 5.0 and then 10.0 s, so that moving the clock by
    // them makes the next attempt due.
    QTest::addColumn<QList<double>>("retries");   // the pauses waited out, one attempt after each
    QTest::addColumn<GuiMessage>("shown");        // after the last attempt
    QTest::addColumn<QString>("line");            // a line that must be there
    QTest::addColumn<int>("notifications");
    QTest::addColumn<int>("withdrawn");

    const GuiMessage locked = LiveStatus{0, 0, true};
    // With --print-reply, dbus-send waits for the answer and exits with an error when the call is
    // refused. A refusal thus becomes a failed command, and the lock goes on to call the
    // screensaver itself. Those are the two refused calls of the first attempt; the retry's
    // command makes the third, which locks.
    const QString reply_lock = QStringLiteral(
        "dbus-send --bus=\"$KORVANE_TEST_SESSION_BUS\" --print-reply --type=method_call "
        "--dest=org.gnome.ScreenSaver /org/gnome/ScreenSaver org.gnome.ScreenSaver.Lock");

    // Its owner says yes, logind says the session is open: GetActive's yes
    // is a shield without a lock, or a lie.
    QTest::newRow("a false yes beside logind's no")
        << QStringLiteral("exit 0") << Logind::ignores_lock << QStringLiteral("c1") << QStringLiteral("ret = True")
        << QStringLiteral("pass") << QList<double>{} << GuiMessage{LockFailed{}}
        << QStringLiteral("[ERROR] Blokada ekranu nie powiodła się: ekran NIE jest zablokowany") << 1 << 0;
    // Inherited through su: the session named is another user's, and locked.
    QTest::newRow("XDG_SESSION_ID of another user")
        << QStringLiteral("exit 0") << Logind::ignores_lock << QStringLiteral("c3") << QString() << QString()
        << QList<double>{} << GuiMessage{LockUnconfirmed{}}
        << QStringLiteral("[System] XDG_SESSION_ID (c3) nie wskazuje sesji tego użytkownika; pomijam ją.") << 1 << 0;
    // Every answer takes 2 s: within the window, so it counts.
    QTest::newRow("answers 2 s late")
        << QStringLiteral("exit 1") << Logind::none << QString() << QStringLiteral("time.sleep(2); ret = self.is_active")
        << QStringLiteral("self.SetActive(True)") << QList<double>{} << locked
        << QStringLiteral("[System] Wykonano blokadę ekranu (org.gnome.ScreenSaver.Lock), potwierdzoną przez "
                          "org.gnome.ScreenSaver.")
        << 0 << 0;
    // A locker that is restarting refuses the first attempt's two calls; the
    // retry locks, and the notification is withdrawn.
    QTest::newRow("refused while the device is silent, then retried")
        << reply_lock << Logind::none << QString() << QStringLiteral("ret = self.is_active")
        << QStringLiteral("self.calls = getattr(self, 'calls', 0) + 1\n"
                          "if self.calls <= 2: raise dbus.exceptions.DBusException('restarting', "
                          "name='org.gnome.ScreenSaver.Error.Restarting')\n"
                          "self.SetActive(True)")
        << QList<double>{5.0} << locked
        << QStringLiteral("[Core] Ponowna próba blokady: urządzenia nadal nie ma, a ekran nie jest zablokowany.") << 1
        << 1;
    // Three attempts fail: one notification, replaced, not three.
    QTest::newRow("locks keep failing: one notification")
        << QStringLiteral("exit 0") << Logind::ignores_lock << QStringLiteral("c1") << QString() << QString()
        << QList<double>{5.0, 10.0} << GuiMessage{LockFailed{}}
        << QStringLiteral("[Core] Ekran nie jest potwierdzony jako zablokowany; ponowię blokadę za 20.0 s.") << 1 << 0;
}

void TestLockDesktops::hostile_sessions()
{
    QFETCH(QString, xdg_screensaver);
    QFETCH(Logind, logind);
    QFETCH(QString, session_id);
    QFETCH(QString, get_active);
    QFETCH(QString, lock);
    QFETCH(QList<double>, retries);
    QFETCH(GuiMessage, shown);
    QFETCH(QString, line);
    QFETCH(int, notifications);
    QFETCH(int, withdrawn);

    PretendDesktop pretend;
    // The screensaver runs only in rows that give a body for GetActive; an empty text leaves its
    // name without an owner.
    QVERIFY(start_pretend_desktop(pretend, logind, !get_active.isEmpty()));
    if (pretend.gnome) {
        const QString interface = QStringLiteral("org.gnome.ScreenSaver");
        // Replaces the template's methods by the row's Python bodies, so a row decides what the
        // screensaver claims and what its Lock really does. This has to be done before the lock
        // asks.
        QVERIFY(pretend.gnome->add_method(gnome_path, interface, QStringLiteral("GetActive"), {}, QStringLiteral("b"),
                                          get_active));
        QVERIFY(pretend.gnome->add_method(gnome_path, interface, QStringLiteral("Lock"), {}, {}, lock));
    }
    std::unique_ptr<DbusMockTemplate>& logind_mock = pretend.logind;
    DbusMockTemplate& notification_daemon = *pretend.notifications;

    qputenv("KORVANE_TEST_SESSION_BUS", session_bus_->address().toUtf8());
    StandInCommands commands;
    commands.add(QStringLiteral("xdg-screensaver"), xdg_screensaver);
    commands.add(QStringLiteral("xscreensaver-command"), QStringLiteral("exit 1"));

    CapturedStdout out;
    ControllerRig rig(ControllerRig::Loop::Started, {}, make_lock(session_id));
    rig.controller->on_start_protection(QStringLiteral("Phone"), -70, 1.0);
    QTRY_COMPARE_WITH_TIMEOUT(rig.ble.events(), events({"create 1", "start 1"}), patience_ms);
    // A strong reading, above -70, makes the device known without starting a weak period. What
    // asks for the lock afterwards is the silence alone.
    rig.on_loop([&] { rig.ble.advertise(QStringLiteral("Phone"), -50); });
    // 6.5 s is just beyond the watchdog's limit of 6.0 s.
    rig.on_loop([&] { rig.clock.advance(6.5); }); // silence: the watchdog's lock

    // Waits for the outcome of one attempt: what the window is told.
    QList<GuiMessage> outcomes;
    // Takes the new messages, keeps those that end an attempt and returns how many there have been
    // since the start. Being cumulative, it can be polled again and again.
    const auto next_outcome = [&] {
        for (const GuiMessage& message : rig.messages()) {
            // Naming the device followed is no outcome of a lock.
            if (std::holds_alternative<FollowedDevice>(message))
                continue;
            // Ordinary live statuses say nothing about the lock and are skipped. The one with zero
            // readings and the locked flag is the success message, so it counts.
            if (!std::holds_alternative<LiveStatus>(message) || message == GuiMessage{LiveStatus{0, 0, true}})
                outcomes << message;
        }
        return outcomes.size();
    };
    // The count must be exactly 1: a second outcome from the same attempt would make this wait
    // fail as well.
    QTRY_COMPARE_WITH_TIMEOUT(next_outcome(), 1, 30000);
    // The clock moves on only after the previous outcome has arrived, since the pause begins
    // there. With pauses {5.0, 10.0} the totals waited for are 1, 2 and 3.
    for (int i = 0; i < retries.size(); ++i) {
        rig.on_loop([&] { rig.clock.advance(retries[i]); });
        QTRY_COMPARE_WITH_TIMEOUT(next_outcome(), i + 2, 30000);
    }
    QCOMPARE(outcomes.last(), shown);
    // The row gives a part of a line, and it is enough that one line contains it. The log is
    // polled because it can come after the message to the window.
    QTRY_VERIFY_WITH_TIMEOUT(!out.lines().filter(line).isEmpty(), 5000);
    // When the screen was not locked in the end, no line may claim that the lock was carried out
    // ("Wykonano blokadę"), not even one from an earlier attempt.
    if (shown != GuiMessage{LiveStatus{0, 0, true}}) {
        for (const QString& l : out.lines())
            QVERIFY2(!l.contains(QStringLiteral("Wykonano blokadę")), qPrintable(l));
    }
    QTRY_COMPARE_WITH_TIMEOUT(notification_daemon.call_names(notifications_path).count(QStringLiteral("CloseNotification")),
                              withdrawn, 10000);
    // Counts over all attempts together: the row with three failures still expects a single
    // Notify.
    QCOMPARE(notification_daemon.call_names(notifications_path).count(QStringLiteral("Notify")), notifications);
    if (logind_mock) {
        // The session's own Lock was asked for; the other user's never.
        QVERIFY(!logind_mock->call_names(QStringLiteral("/org/freedesktop/login1/session/c3"))
                     .contains(QStringLiteral("Lock")));
    }
    // One run for the first attempt and one for each retry, so 3 runs for the pauses {5.0, 10.0}.
    QCOMPARE(commands.calls().filter(QStringLiteral("xdg-screensaver")).size(), 1 + int(retries.size()));
    qunsetenv("KORVANE_TEST_SESSION_BUS");
}

void TestLockDesktops::own_session_is_found_data()
{
    QTest::addColumn<QString>("session_id");
    QTest::addColumn<bool>("by_pid");   // logind answers GetSessionByPID
    QTest::addColumn<bool>("display");  // the user's display session is c1
    QTest::addColumn<int>("state");

    // c1 is locked, c2 is not, c3 is another user's and locked: the answer
    // tells which one was found.
    QTest::newRow("XDG_SESSION_ID") << "c1" << false << false << int(LockState::locked);
    // Inherited from elsewhere: logind's answer for this process wins.
    QTest::newRow("XDG_SESSION_ID names another session of the user") << "c2" << true << true << int(LockState::locked);
    // From su or sudo: never another user's session.
    QTest::newRow("XDG_SESSION_ID of another user") << "c3" << false << false << int(LockState::absent);
    // c3 is refused because its owner is 2000, and the search goes on to the display session c1.
    // Both are locked, so this row alone could not tell them apart; the row before, without a
    // display session, shows that c3 is not used.
    QTest::newRow("XDG_SESSION_ID of another user, display session") << "c3" << false << true << int(LockState::locked);
    QTest::newRow("the process id") << "" << true << false << int(LockState::locked);
    QTest::newRow("the user's display session") << "" << false << true << int(LockState::locked);
    // With nothing to go by, the answer has to be "absent", which differs both from unlocked and
    // from a source that cannot tell.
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
    // With c1 locked and c2 left unlocked, the state read back shows which of the two was chosen.
    QVERIFY(logind->call(own_session_path, session_interface, QStringLiteral("SetLockedHint"), {true}));
    const qint64 pid = QCoreApplication::applicationPid();
    if (by_pid) {
        // The answer is c1 for this process's real id and c2 for any other. A wrong id in the
        // question would lead to an unlocked session and fail the row.
        QVERIFY(logind->add_method(logind_path, QStringLiteral("org.freedesktop.login1.Manager"),
                                   QStringLiteral("GetSessionByPID"), QStringLiteral("u"), QStringLiteral("o"),
                                   QStringLiteral("ret = '%1' if args[0] == %2 else '%3'")
                                       .arg(own_session_path)
                                       .arg(pid)
                                       .arg(other_session_path)));
    }
    if (display) {
        const QString user = QStringLiteral("/org/freedesktop/login1/user/%1").arg(own_uid);
        // Display is a structure of a text and an object path. It is built in Python inside the
        // mock, where its signature can be given exactly, and stored by calling this helper method
        // once. The path ends in own_uid and is the one that the mock's GetUser returns.
        QVERIFY(logind->add_method(user, user_interface, QStringLiteral("KorvaneShowDisplay"), {}, {},
                                   QStringLiteral("self.Set('%1', 'Display', dbus.Struct(('c1', "
                                                  "dbus.ObjectPath('%2')), signature='so'))")
                                       .arg(user_interface, own_session_path)));
        QVERIFY(logind->call(user, user_interface, QStringLiteral("KorvaneShowDisplay"), {}));
    }

    const auto session = std::make_shared<LogindSession>(
        system_bus_->connect(QStringLiteral("korvane-lock-system")),
        OwnSession{session_id, static_cast<quint32>(pid), own_uid});
    LogindLockedHint hint(session);
    // Empty until the callback runs, so the wait below can tell "no answer yet" from every real
    // state.
    std::optional<LockState> answer;
    hint.query(3000, [&](LockState s) { answer = s; });
    // Turns the event loop so that the D-Bus replies can arrive. Ten seconds are more than the
    // 3000 given to the query, so a slow answer is not cut off here.
    QTRY_VERIFY_WITH_TIMEOUT(answer.has_value(), 10000);
    QCOMPARE(int(*answer), state);
}

void TestLockDesktops::answers_of_the_wrong_type_are_not_locked_data()
{
    QTest::addColumn<bool>("gnome"); // else logind
    // Written as signature, colon, value: "u:1" is the number 1 sent as an unsigned integer. For
    // logind the value is plain text, for GetActive it is a Python expression or a raise
    // statement.
    QTest::addColumn<QString>("setup"); // Python for GetActive, or the value of LockedHint
    QTest::addColumn<int>("state");

    // The controls: the right types are read.
    QTest::newRow("LockedHint true") << false << "b:true" << int(LockState::locked);
    QTest::newRow("GetActive true") << true << "b:True" << int(LockState::locked);
    // Anything else cannot tell, and is never taken for "locked"; nor for
    // "nobody there", which would make a lock merely unconfirmed.
    QTest::newRow("LockedHint as a string") << false << "s:true" << int(LockState::cannot_tell);
    QTest::newRow("LockedHint as a number") << false << "u:1" << int(LockState::cannot_tell);
    QTest::newRow("GetActive answers a string") << true << "s:'true'" << int(LockState::cannot_tell);
    QTest::newRow("GetActive answers a number") << true << "u:1" << int(LockState::cannot_tell);
    QTest::newRow("GetActive answers two values") << true << "bb:(True, True)" << int(LockState::cannot_tell);
    // The signature promises a bool, but the body raises an error, so the reply is a D-Bus error
    // and not a value of the wrong type.
    QTest::newRow("GetActive answers an error")
        << true << "b:raise dbus.exceptions.DBusException('no', name='org.gnome.ScreenSaver.Error.Failed')"
        << int(LockState::cannot_tell);
}

void TestLockDesktops::answers_of_the_wrong_type_are_not_locked()
{
    QFETCH(bool, gnome);
    QFETCH(QString, setup);
    QFETCH(int, state);

    const QString signature = setup.section(QLatin1Char(':'), 0, 0);
    // Takes everything after the first colon, so a value may itself contain colons.
    const QString value = setup.section(QLatin1Char(':'), 1);
    std::optional<LockState> answer;
    if (gnome) {
        DbusMockTemplate screensaver(*session_bus_, QStringLiteral("gnome_screensaver"),
                                     QStringLiteral("org.gnome.ScreenSaver"));
        QVERIFY2(screensaver.start(), qPrintable(screensaver.last_error()));
        // A raise statement is used as it stands; any other value becomes an assignment, such as
        // "ret = (True, True)". The signature from the row is what makes the reply the wrong type.
        QVERIFY(screensaver.add_method(gnome_path, QStringLiteral("org.gnome.ScreenSaver"), QStringLiteral("GetActive"),
                                       {}, signature,
                                       value.startsWith(QLatin1String("raise")) ? value : QStringLiteral("ret = %1").arg(value)));
        ScreensaverActive active(std::make_shared<ScreensaverPeer>(
            session_bus_->connect(QStringLiteral("korvane-lock-session")), Screensaver::gnome()));
        active.query(3000, [&](LockState s) { answer = s; });
        QTRY_VERIFY_WITH_TIMEOUT(answer.has_value(), 10000);
    } else {
        const auto logind = start_logind();
        QVERIFY(logind);
        QVariant hint;
        // The type held by the QVariant decides the type on the bus: bool, text or unsigned
        // integer. Converting them all to one type would make the rows for wrong types
        // meaningless.
        if (signature == QLatin1String("b"))
            hint = value == QLatin1String("true");
        else if (signature == QLatin1String("s"))
            hint = value;
        else
            hint = QVariant::fromValue(value.toUInt());
        // Properties.Set expects a variant as its third argument. QDBusVariant provides that
        // wrapping; a bare value would be sent under its own type and would not match the method's
        // signature.
        QVERIFY(logind->call(own_session_path, properties_interface, QStringLiteral("Set"),
                             {session_interface, QStringLiteral("LockedHint"), QVariant::fromValue(QDBusVariant(hint))}));
        const auto session = std::make_shared<LogindSession>(
            system_bus_->connect(QStringLiteral("korvane-lock-system")),
            OwnSession{QStringLiteral("c1"), static_cast<quint32>(QCoreApplication::applicationPid()), own_uid});
        LogindLockedHint locked_hint(session);
        locked_hint.query(3000, [&](LockState s) { answer = s; });
        QTRY_VERIFY_WITH_TIMEOUT(answer.has_value(), 10000);
    }
    QCOMPARE(int(*answer), state);
}

// Shows that making the lock connects to nothing, and that prepare() looks up both buses once, the
// system bus first.
void TestLockDesktops::prepare_connects_to_both_buses()
{
    SystemLockSetup setup;
    setup.os_name = [] { return QStringLiteral("Linux"); };
    QStringList looked_up;
    // These connection names are used in no other test here, so a connection left open by an
    // earlier case cannot make the first check fail or the last ones pass.
    setup.system_bus = [&looked_up, address = system_bus_->address()] {
        looked_up << QStringLiteral("system");
        return QDBusConnection::connectToBus(address, QStringLiteral("korvane-prepare-system"));
    };
    setup.session_bus = [&looked_up, address = session_bus_->address()] {
        looked_up << QStringLiteral("session");
        return QDBusConnection::connectToBus(address, QStringLiteral("korvane-prepare-session"));
    };
    setup.own_session = [] { return OwnSession{}; };
    const auto lock = make_system_lock(clock_, setup);
    // Asking for a name that nobody has opened gives an unconnected object, so this holds as long
    // as make_system_lock has not called the lookup.
    QVERIFY(!QDBusConnection(QStringLiteral("korvane-prepare-system")).isConnected());
    lock->prepare();
    QCOMPARE(looked_up, QStringList({QStringLiteral("system"), QStringLiteral("session")}));
    QVERIFY(QDBusConnection(QStringLiteral("korvane-prepare-system")).isConnected());
    QVERIFY(QDBusConnection(QStringLiteral("korvane-prepare-session")).isConnected());
}

// Creates a QCoreApplication, whose event loop D-Bus replies and signals need, without asking for
// a display.
QTEST_GUILESS_MAIN(TestLockDesktops)
#include "test_lock_desktops.moc"
