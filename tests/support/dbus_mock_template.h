#pragma once

#include <QDBusConnection>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <QVariantList>

#include <memory>

namespace korvane::test {

// A private D-Bus daemon of the given type that is nobody's default bus:
// this process reaches it by its address, and a child process through the
// environment that the test gives it. It ends with this object.
class PrivateBus {
public:
    enum class Type { system, session };

    explicit PrivateBus(Type type);
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    bool ok() const { return !address_.isEmpty(); }
    QString error() const { return error_; }
    Type type() const { return type_; }
    QString address() const { return address_; }
    // The bus daemon's process, for a test that ends it from outside.
    qint64 process_id() const { return daemon_.processId(); }

    // A connection of this process to the bus, known by `name` (the same name
    // gives the same connection).
    QDBusConnection connect(const QString& name) const;

private:
    Type type_;
    QTemporaryDir dir_;
    QProcess daemon_;
    QString address_;
    QString error_;
};

// One of python3-dbusmock's own templates (logind, gnome_screensaver,
// notification_daemon, ...) on a private bus, run by Debian's
// /usr/bin/python3. Every call blocks until the mock has answered; a failed
// call returns false (or nothing), prints why and keeps the reason.
class DbusMockTemplate {
public:
    DbusMockTemplate(const PrivateBus& bus, QString template_name, QString service);
    // On a bus that someone else started, known by its address.
    DbusMockTemplate(QString bus_address, PrivateBus::Type bus_type, QString template_name, QString service);
    // Ends the mock if it runs.
    ~DbusMockTemplate();
    DbusMockTemplate(const DbusMockTemplate&) = delete;
    DbusMockTemplate& operator=(const DbusMockTemplate&) = delete;

    // Starts the mock and waits until it answers as its service.
    bool start();
    bool running() const { return process_ && process_->state() != QProcess::NotRunning; }

    // A method call to the mock's service.
    bool call(const QString& path, const QString& interface, const QString& method, const QVariantList& arguments,
              QVariantList* results = nullptr);
    // dbusmock's own controls of an object: add a method (Python code),
    // the names of the methods called so far.
    bool add_method(const QString& path, const QString& interface, const QString& name, const QString& in_signature,
                    const QString& out_signature, const QString& code);
    QStringList call_names(const QString& path);

    QDBusConnection connection() const { return connection_; }
    QString last_error() const { return last_error_; }
    // What the mock printed, for diagnosis.
    QString output() const;

private:
    QString bus_address_;
    PrivateBus::Type bus_type_;
    QString template_;
    QString service_;
    QTemporaryDir dir_;
    std::unique_ptr<QProcess> process_;
    QDBusConnection connection_;
    QString last_error_;
};

} // namespace korvane::test
