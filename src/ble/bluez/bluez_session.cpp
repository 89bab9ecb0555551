#include "ble/bluez/bluez_session.h"

#include "ble/ble_limits.h"
#include "ble/bluez/bluez_messages.h"
#include "ble/bluez/bluez_names.h"
#include "ble/scanning_announcement.h"
#include "core/log.h"

#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QThread>
#include <QVariantMap>

#include <atomic>
#include <utility>

// The session's users, its connection to the system bus, and the discovery's
// phases and recovery. What BlueZ reports of its adapters and devices is
// kept in bluez_objects.cpp.
namespace korvane::bluez {

namespace {

using namespace names;

const QString in_progress_error = QStringLiteral("org.bluez.Error.InProgress");

// The filter that every discovery of the process runs with. Without one,
// BlueZ reports a device's RSSI only when it moves by 8 dB or more; with
// one, it signals the RSSI of every report. DuplicateData stays off (BlueZ's
// default): it would only add the data properties (ManufacturerData and the
// like) to every report's signal, and nothing here reads them.
QVariantMap discovery_filter()
{
    return {
        {QStringLiteral("Transport"), QStringLiteral("le")},
        {rssi_key, QVariant::fromValue<qint16>(min_rssi_dbm)},
    };
}

QString next_connection_name()
{
    static std::atomic<int> counter{0};
    return QStringLiteral("korvane-bluez-%1").arg(++counter);
}

} // namespace

Session::Session(std::shared_ptr<SessionHandle> handle, ScanningObserver observer, Clock& clock)
    : handle_(std::move(handle))
    , observer_(std::move(observer))
    , connection_name_(next_connection_name())
    , connection_(connection_name_)
    , clock_(clock)
{
}

Session::~Session()
{
    handle_->forget(this);
    if (connected_)
        disconnect_from_bus();
}

// ---------------------------------------------------------------------------
// Users

Session::UserId Session::add_user(Listener listener, std::optional<QStringList> names)
{
    return users_.add(std::move(listener), std::move(names));
}

void Session::start_user(UserId id, BleCompletion done)
{
    if (!users_.contains(id) || users_.is_started(id)) {
        done(std::nullopt);
        return;
    }
    if (phase_ == Phase::active) {
        users_.set_started(id, true);
        // Before its first advertisement: it may be after every device.
        update_subscription();
        done(std::nullopt);
        return;
    }
    users_.wait(id, std::move(done));
    reconcile();
}

void Session::stop_user(UserId id, BleCompletion done)
{
    if (!users_.contains(id)) {
        done(std::nullopt);
        return;
    }
    // A start still pending ends with the attempt under way, or at once
    // when none is.
    for (auto& waiter : users_.take_waiting(id))
        detached_waiters_.push_back(std::move(waiter));
    const bool was_established = users_.is_started(id);
    users_.set_started(id, false);
    after_user_left();
    if (was_established && phase_ == Phase::active && !has_established() && !has_pending()) {
        // The last user: its stop ends when BlueZ has stopped discovery.
        stop_waiters_.push_back(std::move(done));
        reconcile();
        return;
    }
    done(std::nullopt);
    reconcile();
}

void Session::remove_user(UserId id)
{
    if (!users_.remove(id))
        return;
    after_user_left();
    reconcile();
}

void Session::after_user_left()
{
    if (has_established() || has_pending())
        return;
    // Nobody waits for scanning to come back any more.
    lost_announced_ = false;
    recovery_armed_ = false;
    last_recovery_failure_.clear();
    retry_.reset();
}

bool Session::has_established() const
{
    return users_.any_started();
}

bool Session::has_pending() const
{
    return users_.any_waiting();
}

// ---------------------------------------------------------------------------
// The discovery: one operation at a time, towards what the users want.

void Session::reconcile()
{
    // Users come and go, discovery starts and is lost: each may change what
    // must be subscribed.
    update_subscription();
    if (phase_ == Phase::starting || phase_ == Phase::stopping)
        return;
    const bool pending = has_pending();
    const bool established = has_established();
    if (phase_ == Phase::idle) {
        if (pending || (established && recovery_armed_)) {
            begin_start();
            return;
        }
        // Nobody listens: BlueZ's signals need not reach this process.
        if (!established)
            unsubscribe();
        release_detached_waiters(std::nullopt);
        return;
    }
    // Active.
    release_detached_waiters(std::nullopt);
    if (!pending && !established)
        begin_stop();
}

void Session::release_detached_waiters(const BleError& error)
{
    auto waiters = std::move(detached_waiters_);
    detached_waiters_.clear();
    for (auto& waiter : waiters)
        waiter(error);
}

void Session::arm_recovery()
{
    recovery_armed_ = true;
    reconcile();
}

void Session::move_to_first_adapter()
{
    const QString first = chosen_adapter();
    if (phase_ != Phase::active || active_adapter_.isEmpty() || first == active_adapter_ || unusable(first))
        return;
    const QString from = std::exchange(active_adapter_, QString());
    log_line(QStringLiteral("[BLE] %1.").arg(log_text(messages::moved(from, first))));
    phase_ = Phase::idle;
    // The discovery on the old adapter is this client's: it ends, whatever BlueZ answers.
    call(from, adapter_interface, QStringLiteral("StopDiscovery"), {}, [](const QDBusPendingCall&) {});
    arm_recovery();
}

bool Session::ensure_connection(QString& error)
{
    if (connected_ && connection_.isConnected())
        return true;
    if (connected_) {
        // The system bus went away under the connection: start afresh.
        disconnect_from_bus();
    }
    connection_ = QDBusConnection::connectToBus(QDBusConnection::SystemBus, connection_name_);
    if (!connection_.isConnected()) {
        const QDBusError failure = connection_.lastError();
        QDBusConnection::disconnectFromBus(connection_name_);
        error = messages::no_system_bus(failure.message().isEmpty() ? failure.name() : failure.message());
        return false;
    }
    connected_ = true;
    service_watcher_ =
        new QDBusServiceWatcher(service_name, connection_, QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(service_watcher_, &QDBusServiceWatcher::serviceOwnerChanged, this, &Session::on_service_owner_changed);
    return true;
}

void Session::disconnect_from_bus()
{
    unsubscribe();
    // Later, not now: this runs inside the watcher's own signal when BlueZ
    // and the system bus go together (as at logout), and Qt emits more of
    // its signals after that one returns.
    if (service_watcher_) {
        service_watcher_->disconnect(this);
        service_watcher_->deleteLater();
        service_watcher_ = nullptr;
    }
    QDBusConnection::disconnectFromBus(connection_name_);
    connected_ = false;
}

bool Session::subscribe()
{
    if (subscribed_)
        return true;
    // Each connect adds a match rule on the bus; a failed one adds none.
    // Every object's changes to begin with: the session learns only now
    // which devices are paired.
    subscribed_ =
        connection_.connect(service_name, QStringLiteral("/"), object_manager_interface,
                            QStringLiteral("InterfacesAdded"), this, SLOT(on_interfaces_added(QDBusMessage))) &&
        connection_.connect(service_name, QStringLiteral("/"), object_manager_interface,
                            QStringLiteral("InterfacesRemoved"), this, SLOT(on_interfaces_removed(QDBusMessage))) &&
        connection_.connect(service_name, QString(), properties_interface, QStringLiteral("PropertiesChanged"), this,
                            SLOT(on_properties_changed(QDBusMessage)));
    every_object_ = subscribed_;
    if (!subscribed_)
        unsubscribe();
    return subscribed_;
}

void Session::unsubscribe()
{
    if (!connected_)
        return;
    connection_.disconnect(service_name, QStringLiteral("/"), object_manager_interface,
                           QStringLiteral("InterfacesAdded"), this, SLOT(on_interfaces_added(QDBusMessage)));
    connection_.disconnect(service_name, QStringLiteral("/"), object_manager_interface,
                           QStringLiteral("InterfacesRemoved"), this, SLOT(on_interfaces_removed(QDBusMessage)));
    connection_.disconnect(service_name, QString(), properties_interface, QStringLiteral("PropertiesChanged"), this,
                           SLOT(on_properties_changed(QDBusMessage)));
    for (const QString& path : std::as_const(followed_))
        follow(path, false);
    followed_.clear();
    every_object_ = false;
    subscribed_ = false;
    // What the session knew goes stale from here; the next start asks again.
    objects_loaded_ = false;
    adapters_.clear();
    devices_.clear();
    paired_.clear();
}

void Session::call(const QString& path, const QString& interface, const QString& method,
                   const QVariantList& arguments, std::function<void(const QDBusPendingCall& reply)> on_reply)
{
    QDBusMessage message = QDBusMessage::createMethodCall(service_name, path, interface, method);
    message.setArguments(arguments);
    auto* watcher = new QDBusPendingCallWatcher(connection_.asyncCall(message, call_timeout_ms), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [watcher, on_reply = std::move(on_reply)] {
                watcher->deleteLater();
                on_reply(*watcher);
            });
}

void Session::begin_start()
{
    phase_ = Phase::starting;
    recovery_armed_ = false;
    retry_.reset();

    QString error;
    if (!ensure_connection(error)) {
        finish_start({}, Failure{Failure::Kind::no_bus, error});
        return;
    }
    // Signals first, then the state they change.
    if (!subscribe()) {
        finish_start({}, Failure{Failure::Kind::no_bus, messages::no_system_bus(
                                                            QStringLiteral("nie można subskrybować sygnałów BlueZ"))});
        return;
    }
    // BlueZ's own view, fresh: signals still on their way could leave the
    // session's view behind.
    call(QStringLiteral("/"), object_manager_interface, QStringLiteral("GetManagedObjects"), {},
         [this](const QDBusPendingCall& call) {
             const QString method = QStringLiteral("GetManagedObjects");
             if (call.isError()) {
                 finish_start({}, failure_of(method, call));
                 return;
             }
             Rejections rejected;
             const auto objects = parse_managed_objects(call.reply(), rejected);
             report(rejected);
             if (!objects) {
                 finish_start({}, Failure{Failure::Kind::bluez,
                                          messages::unexpected_reply(method, call.reply().signature())});
                 return;
             }
             service_lost_ = false;
             load_objects(*objects);
             continue_start();
         });
}

void Session::continue_start()
{
    const QString adapter = chosen_adapter();
    if (auto failure = unusable(adapter)) {
        finish_start(adapter, failure);
        return;
    }
    set_filter(adapter, false);
}

void Session::set_filter(const QString& adapter, bool retried)
{
    call(adapter, adapter_interface, QStringLiteral("SetDiscoveryFilter"), {QVariant::fromValue(discovery_filter())},
         [this, adapter, retried](const QDBusPendingCall& reply) {
             if (reply.isError()) {
                 finish_start(adapter, failure_of(QStringLiteral("SetDiscoveryFilter"), reply));
                 return;
             }
             start_discovery(adapter, retried);
         });
}

void Session::start_discovery(const QString& adapter, bool retried)
{
    call(adapter, adapter_interface, QStringLiteral("StartDiscovery"), {},
         [this, adapter, retried](const QDBusPendingCall& reply) {
             if (reply.isError() && reply.error().name() == in_progress_error && !retried) {
                 // BlueZ still holds a discovery of this client that no longer
                 // runs (after a suspend, for one): end it and start afresh.
                 call(adapter, adapter_interface, QStringLiteral("StopDiscovery"), {},
                      [this, adapter](const QDBusPendingCall&) { set_filter(adapter, true); });
                 return;
             }
             if (reply.isError()) {
                 finish_start(adapter, failure_of(QStringLiteral("StartDiscovery"), reply));
                 return;
             }
             finish_start(adapter, std::nullopt);
         });
}

BleCause Session::Failure::cause_of(Kind kind)
{
    switch (kind) {
    case Kind::no_bus: return BleCause::no_system_bus;
    case Kind::no_service: return BleCause::no_service;
    case Kind::no_adapter: return BleCause::no_adapter;
    case Kind::powered_off: return BleCause::powered_off;
    case Kind::bluez: break;
    }
    return BleCause::other;
}

std::optional<Session::Failure> Session::unusable(const QString& adapter) const
{
    if (adapter.isEmpty() || !adapters_.contains(adapter))
        return Failure{Failure::Kind::no_adapter, messages::no_adapter()};
    if (!adapters_.value(adapter).powered)
        return Failure{Failure::Kind::powered_off, messages::powered_off(adapter)};
    return std::nullopt;
}

std::optional<Session::Failure> Session::failure_of(const QString& method, const QDBusPendingCall& reply) const
{
    const QDBusError error = reply.error();
    if (error.type() == QDBusError::ServiceUnknown ||
        error.name() == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner"))
        return Failure{Failure::Kind::no_service, messages::no_service()};
    return Failure{Failure::Kind::bluez, messages::bluez_error(method, error), messages::cause_of(error)};
}

void Session::finish_start(const QString& adapter, std::optional<Failure> failure)
{
    // What happened to BlueZ while the calls were under way tells more than
    // the calls' own answers.
    if (failure && service_lost_)
        failure = Failure{Failure::Kind::no_service, messages::no_service()};
    else if (objects_loaded_ && !adapter.isEmpty()) {
        if (auto gone = unusable(adapter))
            failure = gone;
    }

    const bool was_lost = has_established();
    phase_ = failure ? Phase::idle : Phase::active;

    const BleError error = failure ? BleError(failure->message, failure->cause) : std::nullopt;
    std::vector<BleCompletion> waiters = users_.settle_waiting(!failure);
    for (auto& waiter : detached_waiters_)
        waiters.push_back(std::move(waiter));
    detached_waiters_.clear();

    if (!failure) {
        active_adapter_ = adapter;
        discovering_seen_ = adapters_.value(adapter).discovering;
        last_recovery_failure_.clear();
        if (was_lost && lost_announced_) {
            lost_announced_ = false;
            announce_scanning(observer_,
                              {ScanningNotice::Kind::restored, messages::restored(adapter), BleCause::other});
        }
    } else if (has_established()) {
        // A move to another adapter that failed is a loss like any other.
        if (!lost_announced_) {
            lost_announced_ = true;
            last_recovery_failure_ = failure->message; // said once, here
            announce_scanning(observer_, {ScanningNotice::Kind::lost, failure->message, failure->cause});
        }
        // A recovery attempt failed: wait for the event that removes the
        // cause, or try again shortly when BlueZ itself refused.
        if (!failure->awaits_event()) {
            if (failure->message != last_recovery_failure_)
                log_line(QStringLiteral("[BLE] Wznowienie skanowania nie powiodło się: %1").arg(log_text(failure->message)));
            last_recovery_failure_ = failure->message;
            retry_ = clock_.sleep(retry_interval_ms / 1000.0, [this] {
                if (phase_ == Phase::idle && has_established())
                    arm_recovery();
            });
        }
    }

    for (auto& waiter : waiters)
        waiter(error);
    reconcile();
}

void Session::begin_stop()
{
    phase_ = Phase::stopping;
    const QString adapter = active_adapter_;
    call(adapter, adapter_interface, QStringLiteral("StopDiscovery"), {}, [this, adapter](const QDBusPendingCall& reply) {
        phase_ = Phase::idle;
        active_adapter_.clear();
        BleError error;
        // A discovery whose service or adapter has gone has stopped anyway.
        if (reply.isError() && objects_loaded_ && adapters_.contains(adapter))
            if (const auto failure = failure_of(QStringLiteral("StopDiscovery"), reply))
                error = BleError(failure->message, failure->cause);
        auto waiters = std::move(stop_waiters_);
        stop_waiters_.clear();
        reconcile();
        for (auto& waiter : waiters)
            waiter(error);
    });
}

void Session::lose(const QString& message, BleCause cause)
{
    phase_ = Phase::idle;
    if (has_established() && !lost_announced_) {
        lost_announced_ = true;
        announce_scanning(observer_, {ScanningNotice::Kind::lost, message, cause});
    }
    arm_recovery();
}

QString Session::chosen_adapter() const
{
    // The map is sorted: the first adapter is the one whose path sorts first.
    return adapters_.isEmpty() ? QString() : adapters_.firstKey();
}

} // namespace korvane::bluez
