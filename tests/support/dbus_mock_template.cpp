/*
 * Runs two kinds of child process for D-Bus tests: a dbus-daemon with a generated configuration,
 * and a python3-dbusmock template that attaches to such a daemon. The daemon's printed address
 * links them: this process opens connections with it, and the mock finds it in its environment.
 * Failures are kept as text instead of thrown, so a test checks ok() after building a PrivateBus
 * and the result of start() before it calls the mock. A bus has to outlive the mocks on it.
 */
#include "support/dbus_mock_template.h"
#include "support/patience.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDeadlineTimer>
#include <QFile>
#include <QThread>
#include <QUuid>
#include <QtDebug>

namespace korvane::test {

namespace {

// Debian's interpreter, which has dbusmock; another python3 on PATH may not.
const QString python = QStringLiteral("/usr/bin/python3");
const QString dbusmock_interface = QStringLiteral("org.freedesktop.DBus.Mock");

constexpr int call_timeout_ms = 10000;
constexpr int start_timeout_ms = 20000;

// Asks with SIGTERM first and kills only after 5 seconds, so ending a stubborn child can block for
// about 10 seconds. waitForFinished works without an event loop, which lets destructors use this.
// Returns true at once for a process that never started.
bool end_process(QProcess& process)
{
    if (process.state() == QProcess::NotRunning)
        return true;
    process.terminate();
    if (process.waitForFinished(5000))
        return true;
    process.kill();
    return process.waitForFinished(5000);
}

} // namespace

// Each failure returns early with the reason in error_ and address_ still empty, which is what
// ok() tests. The socket is created in dir_, so separate objects never share a bus.
PrivateBus::PrivateBus(Type type) : type_(type)
{
    if (!dir_.isValid()) {
        error_ = QStringLiteral("no temporary directory");
        return;
    }
    const QString config_path = dir_.filePath(QStringLiteral("bus.conf"));
    QFile config(config_path);
    if (!config.open(QIODevice::WriteOnly)) {
        error_ = QStringLiteral("cannot write %1").arg(config_path);
        return;
    }
    // The two-argument arg() fills %1 and %2 in one pass, so a percent sign in the directory path
    // is not taken for a placeholder.
    config.write(QStringLiteral(R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>%2</type>
  <keep_umask/>
  <listen>unix:dir=%1</listen>
  <auth>EXTERNAL</auth>
  <!-- No service directory: a name that nobody owns fails at once. -->
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)")
                     .arg(dir_.path(), type == Type::system ? QStringLiteral("system") : QStringLiteral("session"))
                     .toUtf8());
    // Closing flushes the text to disk before the daemon, started next, reads it.
    config.close();

    // The address is read from standard output, so the daemon's warnings must stay on their own
    // channel. They are used only for the error text below.
    daemon_.setProcessChannelMode(QProcess::SeparateChannels);
    // With --nofork the daemon stays our direct child, so process_id() names the bus itself and
    // end_process() really ends it.
    daemon_.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--config-file=%1").arg(config_path),
                                                  QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
    if (!daemon_.waitForStarted(5000)) {
        error_ = QStringLiteral("dbus-daemon did not start: %1").arg(daemon_.errorString());
        return;
    }
    QDeadlineTimer deadline(patience_ms);
    // Waits in slices of 100 ms, so that a daemon that exits early, for example over its
    // configuration, ends the loop long before patience_ms has passed.
    while (!daemon_.canReadLine() && !deadline.hasExpired() && daemon_.state() == QProcess::Running)
        daemon_.waitForReadyRead(100);
    address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
    if (address_.isEmpty()) {
        error_ = QStringLiteral("dbus-daemon gave no address: %1").arg(QString::fromUtf8(daemon_.readAllStandardError()));
        end_process(daemon_);
    }
}

PrivateBus::~PrivateBus()
{
    // Runs before the members are destroyed, so the daemon has been ended by the time dir_ removes
    // the directory with its socket.
    end_process(daemon_);
}

QDBusConnection PrivateBus::connect(const QString& name) const
{
    return QDBusConnection::connectToBus(address_, name);
}

// ---------------------------------------------------------------------------

DbusMockTemplate::DbusMockTemplate(const PrivateBus& bus, QString template_name, QString service)
    : DbusMockTemplate(bus.address(), bus.type(), std::move(template_name), std::move(service))
{
}

// connection_ is built from the member bus_address_, since the parameter has been moved from by
// then; this relies on bus_address_ being declared before connection_. The UUID gives each object
// a connection of its own, so disconnecting it in the destructor cannot cut off another mock's.
DbusMockTemplate::DbusMockTemplate(QString bus_address, PrivateBus::Type bus_type, QString template_name,
                                   QString service)
    : bus_address_(std::move(bus_address)), bus_type_(bus_type), template_(std::move(template_name)),
      service_(std::move(service)),
      connection_(QDBusConnection::connectToBus(bus_address_,
                                                QStringLiteral("korvane-mock-control-%1").arg(QUuid::createUuid().toString())))
{
}

DbusMockTemplate::~DbusMockTemplate()
{
    if (process_)
        end_process(*process_);
    // Qt keeps a named connection in a process-wide table until it is disconnected by name.
    QDBusConnection::disconnectFromBus(connection_.name());
}

// May be called again: a running mock is left alone, and one that has ended is replaced by a new
// process on the same connection. The new mock starts from its template, without methods added to
// the earlier one.
bool DbusMockTemplate::start()
{
    if (running())
        return true;
    if (!connection_.isConnected()) {
        last_error_ = QStringLiteral("no bus at %1").arg(bus_address_);
        return false;
    }
    process_ = std::make_unique<QProcess>();
    process_->setProcessChannelMode(QProcess::MergedChannels);
    // Output goes to a file, so nobody has to drain a pipe while the mock runs. Append keeps what
    // an earlier run printed when the mock is started again.
    process_->setStandardOutputFile(dir_.filePath(QStringLiteral("mock-output.log")), QIODevice::Append);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // dbusmock picks its bus by the --system or --session option and then looks up the matching
    // variable, so the variable and the option below must follow the same type.
    environment.insert(bus_type_ == PrivateBus::Type::system ? QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS")
                                                             : QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                       bus_address_);
    process_->setProcessEnvironment(environment);
    process_->start(python, {QStringLiteral("-m"), QStringLiteral("dbusmock"),
                             bus_type_ == PrivateBus::Type::system ? QStringLiteral("--system") : QStringLiteral("--session"),
                             QStringLiteral("--template"), template_, QStringLiteral("-l"),
                             dir_.filePath(QStringLiteral("mock.log"))});
    if (!process_->waitForStarted(5000)) {
        last_error_ = QStringLiteral("%1 did not start: %2").arg(python, process_->errorString());
        return false;
    }
    QDeadlineTimer deadline(start_timeout_ms);
    for (;;) {
        QDBusConnectionInterface* bus = connection_.interface();
        // A started process is not yet a usable mock: Python has to load the template and claim
        // the name first. The bus is therefore asked every 20 ms whether the name has an owner; an
        // error reply reads as false and the polling goes on.
        if (bus && bus->isServiceRegistered(service_).value())
            return true;
        if (deadline.hasExpired() || process_->state() == QProcess::NotRunning) {
            last_error_ = QStringLiteral("the mock did not take %1: %2").arg(service_, output());
            end_process(*process_);
            return false;
        }
        QThread::msleep(20);
    }
}

bool DbusMockTemplate::call(const QString& path, const QString& interface, const QString& method,
                            const QVariantList& arguments, QVariantList* results)
{
    QDBusMessage message = QDBusMessage::createMethodCall(service_, path, interface, method);
    message.setArguments(arguments);
    // QDBus::Block runs no event loop while it waits, so no slot of this thread runs in the middle
    // of a call. A timeout comes back as an error message and takes the same path as an error sent
    // by the mock.
    const QDBusMessage reply = connection_.call(message, QDBus::Block, call_timeout_ms);
    if (reply.type() != QDBusMessage::ReplyMessage) {
        last_error_ = QStringLiteral("%1.%2 on %3: %4 %5").arg(interface, method, path, reply.errorName(), reply.errorMessage());
        qWarning() << "DbusMockTemplate:" << last_error_;
        return false;
    }
    // Written only on success; after a failure the caller's list keeps its old content.
    if (results)
        *results = reply.arguments();
    return true;
}

bool DbusMockTemplate::add_method(const QString& path, const QString& interface, const QString& name,
                                  const QString& in_signature, const QString& out_signature, const QString& code)
{
    // dbusmock offers its controls on the mocked object itself, so `path` is the object that gains
    // the method.
    return call(path, dbusmock_interface, QStringLiteral("AddMethod"), {interface, name, in_signature, out_signature, code});
}

// Gives one name per logged call, in the log's order and with repeats: two calls of Lock give
// "Lock" twice. An empty list can mean no calls or a failed query.
QStringList DbusMockTemplate::call_names(const QString& path)
{
    QVariantList results;
    if (!call(path, dbusmock_interface, QStringLiteral("GetCalls"), {}, &results) || results.isEmpty())
        return {};
    QStringList names;
    // The reply is an array of structures (timestamp, method name, arguments). QDBusArgument is
    // read as a stream, so the fields must be extracted in exactly this order and with these
    // types, even though only the name is kept.
    const QDBusArgument argument = results.first().value<QDBusArgument>();
    argument.beginArray();
    while (!argument.atEnd()) {
        qulonglong timestamp = 0;
        QString method;
        QVariantList arguments;
        argument.beginStructure();
        argument >> timestamp >> method >> arguments;
        argument.endStructure();
        names << method;
    }
    argument.endArray();
    return names;
}

QString DbusMockTemplate::output() const
{
    QString text;
    for (const char* name : {"mock-output.log", "mock.log"}) {
        QFile file(dir_.filePath(QString::fromLatin1(name)));
        // A log that does not exist yet is skipped. Only the last 4000 bytes of each are kept,
        // which is where a Python traceback ends.
        if (file.open(QIODevice::ReadOnly))
            text += QString::fromUtf8(file.readAll().right(4000));
    }
    return text;
}

} // namespace korvane::test
