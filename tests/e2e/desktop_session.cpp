/*
 * Runs a private desktop for end-to-end tests: a virtual X server, a session bus of its own and,
 * if asked for, a mocked tray watcher. The start steps run in that order and record the display
 * and the bus address, which the later helpers rely on, so start has to succeed before anything
 * else is called. Tray helpers talk over the session bus connection, either to the mock or
 * straight to the tray item's service. Window helpers run xdotool or short Python scripts as child
 * processes with DISPLAY set to the virtual server. Failures come back as false, zero, an empty
 * value or no value, and not as exceptions.
 */
#include "desktop_session.h"

#include <QDBusConnectionInterface>
#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QFile>
#include <QProcessEnvironment>
#include <QThread>

namespace korvane::test {

namespace {

// Serves both as the bus name and as the interface name of the watcher, so it appears in either
// role in the calls below.
const QString watcher_name = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString watcher_path = QStringLiteral("/StatusNotifierWatcher");
const QString mock_interface = QStringLiteral("org.freedesktop.DBus.Mock");

// Asks politely first and kills only after three seconds, so one process can hold up the caller
// for about six seconds at most. A process that was never started returns at once, which lets the
// destructor call this for all three.
void end(QProcess& process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(3000)) {
        process.kill();
        process.waitForFinished(3000);
    }
}

// Reads one line that a starting process prints on its standard output.
QString first_line(QProcess& process, int timeout_ms)
{
    // One deadline covers all the waits together, so output that trickles in without a newline
    // cannot extend the timeout.
    QDeadlineTimer deadline(timeout_ms);
    while (!process.canReadLine() && !deadline.hasExpired()) {
        // This returns false on a timeout and also when the process ends, so a program that dies
        // at once does not use up the whole wait.
        if (!process.waitForReadyRead(static_cast<int>(deadline.remainingTime())))
            break;
    }
    // Text without a line end counts as nothing. Callers take an empty string as the sign that the
    // process did not start.
    return process.canReadLine() ? QString::fromUtf8(process.readLine()).trimmed() : QString();
}

} // namespace

// QDBusConnection has no default constructor. The name given here belongs to no open connection,
// so the member starts out disconnected until start_session_bus assigns the real one.
DesktopSession::DesktopSession() : session_bus_(QStringLiteral("none")) {}

DesktopSession::~DesktopSession()
{
    // Also when the bus has gone: a later session takes the same name.
    QDBusConnection::disconnectFromBus(session_bus_.name());
    // The reverse of the start order: the watcher is a client of the bus, so it goes before the
    // daemon it is connected to.
    end(watcher_);
    end(session_daemon_);
    end(x_server_);
}

bool DesktopSession::start(bool with_tray)
{
    // The chain stops at the first step that fails. The watcher must come last, because it needs
    // the address of the bus and is awaited through the connection to it.
    return start_x_server() && start_session_bus() && (!with_tray || start_watcher());
}

bool DesktopSession::start_x_server()
{
    // -displayfd picks a free display and prints its number.
    x_server_.start(QStringLiteral("Xvfb"), {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                                             QStringLiteral("0"), QStringLiteral("1280x1024x24"), QStringLiteral("-nolisten"),
                                             QStringLiteral("tcp")});
    // Descriptor 1 is standard output, so the number arrives as the first line there. The server
    // writes it once it is ready for clients, which makes this the wait for readiness too.
    const QString number = first_line(x_server_, 30000);
    if (number.isEmpty()) {
        error_ = QStringLiteral("Xvfb did not start: %1").arg(QString::fromLocal8Bit(x_server_.readAllStandardError()));
        return false;
    }
    // A printed 99 becomes ":99", the form that DISPLAY and the server's own command line take.
    display_ = QLatin1Char(':') + number;
    return true;
}

// The order is X server, bus daemon, watcher. QProcess gives 0 for a process that is not running,
// so a session started without a tray has 0 in the last place.
QList<qint64> DesktopSession::process_ids() const
{
    return {x_server_.processId(), session_daemon_.processId(), watcher_.processId()};
}

// Ends the server without a chance to clean up, as a crash would, and its clients lose their
// connection. Waiting for the end matters because the same QProcess cannot be started again while
// it runs. The display name is kept for start_x_server_again.
void DesktopSession::kill_x_server()
{
    x_server_.kill();
    x_server_.waitForFinished(10000);
}

bool DesktopSession::start_x_server_again()
{
    // With a display given, -displayfd prints its number once it listens.
    x_server_.start(QStringLiteral("Xvfb"), {display_, QStringLiteral("-displayfd"), QStringLiteral("1"),
                                             QStringLiteral("-screen"), QStringLiteral("0"),
                                             QStringLiteral("1280x1024x24"), QStringLiteral("-nolisten"),
                                             QStringLiteral("tcp")});
    const QString number = first_line(x_server_, 30000);
    // The server must come back on the same display, since display_ and running programs still
    // refer to it. A start that failed gives an empty number, and the lone ":" then differs from
    // display_ as well, so one comparison covers both cases.
    if (QLatin1Char(':') + number != display_) {
        error_ = QStringLiteral("Xvfb did not start again on %1: %2")
                     .arg(display_, QString::fromLocal8Bit(x_server_.readAllStandardError()));
        return false;
    }
    return true;
}

bool DesktopSession::start_session_bus()
{
    QFile config(dir_.filePath(QStringLiteral("session.conf")));
    if (!config.open(QIODevice::WriteOnly))
        return false;
    // No service directory: nothing is started on demand behind the test's back.
    config.write(QStringLiteral("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                                "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                "<busconfig><type>session</type><listen>unix:dir=%1</listen>"
                                "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                                "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n")
                     .arg(dir_.path())
                     .toUtf8());
    // Closing writes the buffered text out before the daemon is started and reads it.
    config.close();
    // With --nofork the daemon stays the direct child of this QProcess; a daemon that forked into
    // the background would be out of reach for the destructor.
    session_daemon_.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--config-file=") + config.fileName(),
                                                          QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
    // The configuration names only a directory for the socket and the daemon picks the file name,
    // so the full address can be learnt only from what it prints.
    session_address_ = first_line(session_daemon_, 30000);
    if (session_address_.isEmpty()) {
        error_ = QStringLiteral("dbus-daemon did not start");
        return false;
    }
    // Qt keeps connections by name and hands back the existing one when a name is used again. Two
    // sessions alive at once in one process would therefore share a bus, and the destructor has to
    // drop the name for the next session.
    session_bus_ = QDBusConnection::connectToBus(session_address_, QStringLiteral("korvane-e2e-session"));
    if (!session_bus_.isConnected()) {
        error_ = QStringLiteral("cannot reach the session bus");
        return false;
    }
    return true;
}

bool DesktopSession::start_watcher()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Puts the mock on the private bus. Without this it would inherit the address of the bus that
    // the tests themselves were started under.
    environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), session_address_);
    watcher_.setProcessEnvironment(environment);
    // Python reports errors on standard error; merging the channels brings them into the readAll
    // below and so into the message.
    watcher_.setProcessChannelMode(QProcess::MergedChannels);
    watcher_.start(QStringLiteral("/usr/bin/python3"),
                   {QStringLiteral("-m"), QStringLiteral("dbusmock"), watcher_name, watcher_path, watcher_name});

    QDeadlineTimer deadline(30000);
    // A name on the bus is the sign that the mock is ready for calls; a started process alone is
    // not, as Python still has to load and claim the name.
    while (!session_bus_.interface()->isServiceRegistered(watcher_name)) {
        if (deadline.hasExpired() || watcher_.state() == QProcess::NotRunning) {
            error_ = QStringLiteral("the watcher mock did not start: %1").arg(QString::fromLocal8Bit(watcher_.readAll()));
            return false;
        }
        QThread::msleep(50);
    }

    // What Qt looks at before it shows an icon through the watcher.
    auto add_method = QDBusMessage::createMethodCall(watcher_name, watcher_path, mock_interface, QStringLiteral("AddMethod"));
    // Declares a method that takes one string. The mock records each call made to it, and
    // registered_tray_items later reads that record.
    add_method << watcher_name << QStringLiteral("RegisterStatusNotifierItem") << QStringLiteral("s") << QString()
               << QString();
    auto add_properties =
        QDBusMessage::createMethodCall(watcher_name, watcher_path, mock_interface, QStringLiteral("AddProperties"));
    const QVariantMap properties{{QStringLiteral("IsStatusNotifierHostRegistered"), true},
                                 {QStringLiteral("ProtocolVersion"), 0},
                                 {QStringLiteral("RegisteredStatusNotifierItems"), QStringList{}}};
    add_properties << watcher_name << properties;
    // As a watcher does once a panel registers as the host.
    auto announce = QDBusMessage::createMethodCall(watcher_name, watcher_path, mock_interface, QStringLiteral("EmitSignal"));
    announce << watcher_name << QStringLiteral("StatusNotifierHostRegistered") << QString() << QVariantList{};
    // The order counts: the method and the properties have to exist before the signal goes out, or
    // a program that reacts to the signal could find a watcher without them. Each call waits for
    // its reply, and the first error ends the setup.
    for (const QDBusMessage& call : {add_method, add_properties, announce}) {
        const QDBusMessage reply = session_bus_.call(call);
        if (reply.type() == QDBusMessage::ErrorMessage) {
            error_ = reply.errorMessage();
            return false;
        }
    }
    return true;
}

// Reads the mock's log of calls and not its RegisteredStatusNotifierItems property, which is set
// to an empty list once and not updated here. The result is thus a history: a service that
// registered twice is listed twice.
QStringList DesktopSession::registered_tray_items()
{
    auto get_calls = QDBusMessage::createMethodCall(watcher_name, watcher_path, mock_interface, QStringLiteral("GetCalls"));
    const QDBusMessage reply = session_bus_.call(get_calls);
    QStringList services;
    // A failed call gives the same empty list as a tray without items.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return services;
    // a(tsav): time, method, arguments.
    const QDBusArgument calls = reply.arguments().first().value<QDBusArgument>();
    // The argument is a read cursor, and it has to be const: on a non-const QDBusArgument these
    // begin and end calls pick the overloads for writing.
    calls.beginArray();
    while (!calls.atEnd()) {
        qulonglong time = 0;
        QString method;
        QVariantList arguments;
        calls.beginStructure();
        // The fields must be read in the order and with the types of the signature, also for calls
        // to other methods that the filter below then drops.
        calls >> time >> method >> arguments;
        calls.endStructure();
        if (method == QLatin1String("RegisterStatusNotifierItem") && !arguments.isEmpty())
            services << arguments.first().toString();
    }
    calls.endArray();
    return services;
}

// Acts as a click on the icon. The two zeros are the screen position that Activate expects. True
// means that the item answered the call, not that a window has appeared.
bool DesktopSession::activate_tray_item(const QString& service)
{
    auto activate = QDBusMessage::createMethodCall(service, QStringLiteral("/StatusNotifierItem"),
                                                   QStringLiteral("org.kde.StatusNotifierItem"), QStringLiteral("Activate"));
    activate << 0 << 0;
    return session_bus_.call(activate).type() == QDBusMessage::ReplyMessage;
}

namespace {

// One menu item of a dbusmenu layout, (ia{sv}av), and its children: the id
// of the visible item with `label`, or -1.
int find_menu_item(const QDBusArgument& item, const QString& label)
{
    int id = -1;
    QVariantMap properties;
    item.beginStructure();
    item >> id >> properties;
    int found = -1;
    // An item that doesn't mention visible counts as visible, which is the default in the menu
    // protocol.
    if (properties.value(QStringLiteral("label")).toString() == label
        && properties.value(QStringLiteral("visible"), true).toBool())
        found = id;
    item.beginArray();
    while (!item.atEnd()) {
        QDBusVariant child;
        item >> child;
        // Each child comes wrapped in a variant that holds the same structure again, hence the
        // recursion. The search goes on after a match but keeps the first: an item wins over its
        // children, and an earlier child over a later one. Children of a hidden item are searched
        // too.
        const int in_child = find_menu_item(child.variant().value<QDBusArgument>(), label);
        if (found < 0)
            found = in_child;
    }
    item.endArray();
    item.endStructure();
    return found;
}

} // namespace

// Chooses an item in three calls: it asks the tray item where its menu lives, fetches the whole
// menu to turn the label into an id, and sends a click for that id. The label must match exactly,
// and a hidden item is not chosen.
bool DesktopSession::choose_tray_menu_item(const QString& service, const QString& label)
{
    auto get = QDBusMessage::createMethodCall(service, QStringLiteral("/StatusNotifierItem"),
                                              QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << QStringLiteral("org.kde.StatusNotifierItem") << QStringLiteral("Menu");
    const QDBusMessage menu_reply = session_bus_.call(get);
    if (menu_reply.type() != QDBusMessage::ReplyMessage || menu_reply.arguments().isEmpty())
        return false;
    // Get returns its value inside a variant, and the value is an object path, so two layers are
    // unwrapped. A value of another type ends up as an empty path and is caught by the next check.
    const QString menu = menu_reply.arguments().first().value<QDBusVariant>().variant().value<QDBusObjectPath>().path();
    if (menu.isEmpty())
        return false;

    auto layout = QDBusMessage::createMethodCall(service, menu, QStringLiteral("com.canonical.dbusmenu"),
                                                 QStringLiteral("GetLayout"));
    // Starts at item 0, the root, and goes down without a depth limit because of the -1, so
    // entries in submenus are found as well. Only the two properties that find_menu_item looks at
    // are asked for.
    layout << 0 << -1 << QStringList{QStringLiteral("label"), QStringLiteral("visible")};
    const QDBusMessage layout_reply = session_bus_.call(layout);
    // The reply carries a revision number first and the layout second, so it needs two arguments
    // and the layout is at index 1.
    if (layout_reply.type() != QDBusMessage::ReplyMessage || layout_reply.arguments().size() < 2)
        return false;
    const int id = find_menu_item(layout_reply.arguments().at(1).value<QDBusArgument>(), label);
    if (id < 0)
        return false;

    auto event = QDBusMessage::createMethodCall(service, menu, QStringLiteral("com.canonical.dbusmenu"),
                                                QStringLiteral("Event"));
    // The types have to fit the signature isvu: the wrapped 0 travels as a variant and not as a
    // plain integer, and 0u makes the timestamp unsigned.
    event << id << QStringLiteral("clicked") << QVariant::fromValue(QDBusVariant(0)) << 0u;
    return session_bus_.call(event).type() == QDBusMessage::ReplyMessage;
}

// Gives the trimmed output on success, which may be empty, and no value on any failure, so a
// command that prints nothing can still be told from one that failed.
std::optional<QString> DesktopSession::xdotool(const QStringList& arguments)
{
    // A search walks the windows one request at a time, and fails with
    // BadWindow when one of them is destroyed meanwhile (a window closing
    // elsewhere): that says nothing about the window sought, so the search
    // is asked again. Other commands act, and are never repeated.
    const bool search = !arguments.isEmpty() && arguments.first() == QLatin1String("search");
    // At most ten tries, and only a search that met BadWindow gets past the first. Each try uses a
    // fresh process, so no output is left over from the one before.
    for (int attempt = 0; attempt < 10; ++attempt) {
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DISPLAY"), display_);
        process.setProcessEnvironment(environment);
        process.start(QStringLiteral("xdotool"), arguments);
        if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit)
            return std::nullopt;
        if (process.exitCode() == 0)
            return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
        if (!search || !process.readAllStandardError().contains("BadWindow"))
            return std::nullopt;
    }
    return std::nullopt;
}

// The anchors demand the whole title, so "Notes" does not find "Notes - settings". The title
// becomes part of a regular expression as it stands: characters such as a dot or a bracket act as
// pattern.
qulonglong DesktopSession::visible_window(const QString& title)
{
    // xdotool fails when it finds nothing.
    const auto found = xdotool({QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"),
                                QStringLiteral("^%1$").arg(title)});
    // A search may print several ids, one per line, and the first is taken. Zero stands for no
    // window, as X never gives that id to one.
    return found ? found->split(QLatin1Char('\n')).first().toULongLong() : 0;
}

// True says that the message was sent, not that the window closed: the program may ask first, or
// hide instead. Callers that need the result have to look for it themselves.
bool DesktopSession::close_window(qulonglong window)
{
    // WM_DELETE_WINDOW, the message behind every close button.
    static const char* script = R"(
import sys
from Xlib import display, X, protocol
d = display.Display()
w = d.create_resource_object('window', int(sys.argv[1]))
w.send_event(protocol.event.ClientMessage(window=w, client_type=d.intern_atom('WM_PROTOCOLS'),
             data=(32, [d.intern_atom('WM_DELETE_WINDOW'), X.CurrentTime, 0, 0, 0])), event_mask=X.NoEventMask)
d.flush()
)";
    return python_xlib(QString::fromLatin1(script), {QString::number(window)}).has_value();
}

// Closes the window and reports whether the program answered by asking to be minimised. Such a
// request is a WM_CHANGE_STATE message to the root window with 3, the iconic state, as its first
// value. The script also compares the window id, so another window's request doesn't count. Its
// limit of 30 seconds is shorter than the 60 in python_xlib, so it can normally end by itself.
bool DesktopSession::close_window_sees_it_minimised(qulonglong window)
{
    // Listens on the root window before the close, so that the request
    // cannot pass unseen; a ceiling, not a wait of its own.
    static const char* script = R"(
import sys, time
from Xlib import display, X, protocol
d = display.Display()
root = d.screen().root
root.change_attributes(event_mask=X.StructureNotifyMask)
w = d.create_resource_object('window', int(sys.argv[1]))
change_state = d.intern_atom('WM_CHANGE_STATE')
w.send_event(protocol.event.ClientMessage(window=w, client_type=d.intern_atom('WM_PROTOCOLS'),
             data=(32, [d.intern_atom('WM_DELETE_WINDOW'), X.CurrentTime, 0, 0, 0])), event_mask=X.NoEventMask)
d.flush()
deadline = time.monotonic() + 30
while time.monotonic() < deadline:
    if not d.pending_events():
        time.sleep(0.02)
        continue
    e = d.next_event()
    if e.type == X.ClientMessage and e.client_type == change_state and e.window.id == w.id and e.data[1][0] == 3:
        print('iconic')
        sys.exit(0)
sys.exit(1)
)";
    const auto seen = python_xlib(QString::fromLatin1(script), {QString::number(window)});
    return seen && seen->trimmed() == "iconic";
}

// Hashes the raw pixels of a part of the window, with coordinates relative to the window, so that
// two moments can be compared without keeping images. A failure, such as a region reaching outside
// the window, gives an empty array. Two failures would compare as equal, so callers have to check
// for empty first.
QByteArray DesktopSession::region_digest(qulonglong window, const QRect& region)
{
    static const char* script = R"(
import sys, hashlib
from Xlib import display, X
d = display.Display()
w = d.create_resource_object('window', int(sys.argv[1]))
x, y, width, height = (int(a) for a in sys.argv[2:6])
print(hashlib.sha1(w.get_image(x, y, width, height, X.ZPixmap, 0xffffffff).data).hexdigest())
)";
    const auto digest = python_xlib(QString::fromLatin1(script),
                                    {QString::number(window), QString::number(region.x()), QString::number(region.y()),
                                     QString::number(region.width()), QString::number(region.height())});
    return digest ? digest->trimmed() : QByteArray();
}

// Runs a script against the virtual display and returns what it printed. The arguments follow the
// script on the command line, so the first one is sys.argv[1]. The system's Python is named by its
// full path and needs the Xlib module. A timeout, a crash and a non-zero exit code, which an
// uncaught Python exception causes, all give no value.
std::optional<QByteArray> DesktopSession::python_xlib(const QString& script, const QStringList& arguments)
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), display_);
    process.setProcessEnvironment(environment);
    process.start(QStringLiteral("/usr/bin/python3"), QStringList{QStringLiteral("-c"), script} + arguments);
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return std::nullopt;
    return process.readAllStandardOutput();
}

} // namespace korvane::test
