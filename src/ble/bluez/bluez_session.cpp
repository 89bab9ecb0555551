#include "ble/bluez/bluez_session.h"

#include "ble/bluez/bluez_names.h"

#include "ble/ble_limits.h"
#include "ble/bluez/bluez_messages.h"
#include "core/log.h"

#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QThread>
#include <QVarLengthArray>
#include <QVariantMap>

#include <atomic>

namespace korvane::bluez {

namespace {

using namespace names;

const QString service_name = QStringLiteral("org.bluez");
const QString object_manager_interface = QStringLiteral("org.freedesktop.DBus.ObjectManager");
const QString properties_interface = QStringLiteral("org.freedesktop.DBus.Properties");


const QString in_progress_error = QStringLiteral("org.bluez.Error.InProgress");

// The filter that every discovery of the process runs with. Without one,
// BlueZ reports a device's RSSI only when it moves by 8 dB or more.
QVariantMap discovery_filter()
{
    return {
        {QStringLiteral("Transport"), QStringLiteral("le")},
        {QStringLiteral("DuplicateData"), true},
        {rssi_key, QVariant::fromValue<qint16>(min_rssi_dbm)},
    };
}

bool is_device_of(const QString& device_path, const QString& adapter_path)
{
    return !adapter_path.isEmpty() && device_path.size() > adapter_path.size() &&
           device_path.startsWith(adapter_path) && device_path.at(adapter_path.size()) == QLatin1Char('/');
}

QString next_connection_name()
{
    static std::atomic<int> counter{0};
    return QStringLiteral("korvane-bluez-%1").arg(++counter);
}

} // namespace

Session::Session(std::shared_ptr<SessionHandle> handle, ScanningObserver observer)
    : handle_(std::move(handle))
    , observer_(std::move(observer))
    , connection_name_(next_connection_name())
    , connection_(connection_name_)
{
    retry_timer_.setSingleShot(true);
    retry_timer_.setInterval(retry_interval_ms);
    connect(&retry_timer_, &QTimer::timeout, this, [this] {
        if (phase_ == Phase::idle && has_established())
            arm_recovery();
    });
}

Session::~Session()
{
    {
        QMutexLocker lock(&handle_->mutex);
        if (handle_->session == this)
            handle_->session = nullptr;
    }
    if (connected_)
        disconnect_from_bus();
}

// ---------------------------------------------------------------------------
// Users

Session::UserId Session::add_user(Listener listener)
{
    const UserId id = ++last_user_;
    users_[id].listener = std::move(listener);
    return id;
}

void Session::start_user(UserId id, BleCompletion done)
{
    const auto it = users_.find(id);
    if (it == users_.end() || it->second.established) {
        done(std::nullopt);
        return;
    }
    if (phase_ == Phase::active) {
        it->second.established = true;
        done(std::nullopt);
        return;
    }
    it->second.start_waiters.push_back(std::move(done));
    reconcile();
}

void Session::stop_user(UserId id, BleCompletion done)
{
    const auto it = users_.find(id);
    if (it == users_.end()) {
        done(std::nullopt);
        return;
    }
    User& user = it->second;
    // A start still pending ends with the attempt under way, or at once
    // when none is.
    for (auto& waiter : user.start_waiters)
        detached_waiters_.push_back(std::move(waiter));
    user.start_waiters.clear();
    const bool was_established = user.established;
    user.established = false;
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
    if (users_.erase(id) == 0)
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
    retry_timer_.stop();
}

bool Session::device_name(const QString& device_path, std::optional<QString>& name) const
{
    const auto it = devices_.constFind(device_path);
    if (it == devices_.constEnd())
        return false;
    name = (it->name || !it->is_paired()) ? it->name : it->alias;
    return true;
}

bool Session::has_established() const
{
    for (const auto& [id, user] : users_)
        if (user.established)
            return true;
    return false;
}

bool Session::has_pending() const
{
    for (const auto& [id, user] : users_)
        if (!user.start_waiters.empty())
            return true;
    return false;
}

// ---------------------------------------------------------------------------
// The discovery: one operation at a time, towards what the users want.

void Session::reconcile()
{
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
    delete service_watcher_;
    service_watcher_ = nullptr;
    QDBusConnection::disconnectFromBus(connection_name_);
    connected_ = false;
}

bool Session::subscribe()
{
    if (subscribed_)
        return true;
    // Each connect adds a match rule on the bus; a failed one adds none.
    subscribed_ =
        connection_.connect(service_name, QStringLiteral("/"), object_manager_interface,
                            QStringLiteral("InterfacesAdded"), this, SLOT(on_interfaces_added(QDBusMessage))) &&
        connection_.connect(service_name, QStringLiteral("/"), object_manager_interface,
                            QStringLiteral("InterfacesRemoved"), this, SLOT(on_interfaces_removed(QDBusMessage))) &&
        connection_.connect(service_name, QString(), properties_interface, QStringLiteral("PropertiesChanged"), this,
                            SLOT(on_properties_changed(QDBusMessage)));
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
    retry_timer_.stop();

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

    std::vector<BleCompletion> waiters;
    const BleError error = failure ? BleError(failure->message, failure->cause) : std::nullopt;
    for (auto it = users_.begin(); it != users_.end();) {
        User& user = it->second;
        if (user.start_waiters.empty()) {
            ++it;
            continue;
        }
        for (auto& waiter : user.start_waiters)
            waiters.push_back(std::move(waiter));
        user.start_waiters.clear();
        user.established = !failure;
        ++it;
    }
    for (auto& waiter : detached_waiters_)
        waiters.push_back(std::move(waiter));
    detached_waiters_.clear();

    if (!failure) {
        active_adapter_ = adapter;
        discovering_seen_ = adapters_.value(adapter).discovering;
        last_recovery_failure_.clear();
        if (was_lost && lost_announced_) {
            lost_announced_ = false;
            announce(ScanningNotice::Kind::restored, messages::restored(adapter));
        }
    } else if (has_established()) {
        // A recovery attempt failed: wait for the event that removes the
        // cause, or try again shortly when BlueZ itself refused.
        if (!failure->awaits_event()) {
            if (failure->message != last_recovery_failure_)
                log_line(QStringLiteral("[BLE] Wznowienie skanowania nie powiodło się: %1").arg(log_text(failure->message)));
            last_recovery_failure_ = failure->message;
            retry_timer_.start();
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
        announce(ScanningNotice::Kind::lost, message, cause);
    }
    arm_recovery();
}

void Session::announce(ScanningNotice::Kind kind, const QString& message, BleCause cause)
{
    if (kind == ScanningNotice::Kind::lost)
        log_line(QStringLiteral("[BLE] %1. Wznowię je samoczynnie.").arg(log_text(message)));
    else
        log_line(QStringLiteral("[BLE] %1.").arg(log_text(message)));
    if (observer_)
        observer_(ScanningNotice{kind, message, cause});
}

QString Session::chosen_adapter() const
{
    // The map is sorted: the first adapter is the one whose path sorts first.
    return adapters_.isEmpty() ? QString() : adapters_.firstKey();
}

// ---------------------------------------------------------------------------
// What BlueZ tells

void Session::load_objects(const QList<ObjectInterfaces>& objects)
{
    adapters_.clear();
    devices_.clear();
    paired_.clear();
    for (const ObjectInterfaces& object : objects)
        add_interfaces(object, false);
    objects_loaded_ = true;
}

void Session::add_interfaces(const ObjectInterfaces& object, bool from_signal)
{
    if (object.adapter) {
        Adapter& state = adapters_[object.path];
        // Not known to be on is off: discovery on it is not tried.
        state.powered = object.adapter->powered.value_or(false);
        state.discovering = object.adapter->discovering.value_or(false);
        if (from_signal && phase_ == Phase::idle && has_established())
            arm_recovery();
    }
    if (object.device) {
        Device& state = devices_[object.path];
        state = Device{};
        state.name = object.device->name;
        state.alias = object.device->alias;
        state.address = object.device->address;
        state.paired = object.device->paired;
        state.bonded = object.device->bonded;
        state.rssi = object.device->rssi;
        update_pairing(object.path, state);
        // A device that appears with an RSSI has just been heard.
        if (from_signal && state.rssi)
            deliver(object.path, state);
    }
}

void Session::report(const Rejections& rejected)
{
    for (const Rejection& rejection : rejected) {
        // One line per kind: a sender that repeats itself must not flood the log.
        const QString kind = QStringLiteral("%1 %2").arg(static_cast<int>(rejection.kind)).arg(rejection.source);
        if (reported_.contains(kind))
            continue;
        reported_.insert(kind);
        log_line(QStringLiteral("[BLE] %1").arg(messages::ignored(rejection)));
    }
}

void Session::on_service_owner_changed(const QString&, const QString& old_owner, const QString& new_owner)
{
    if (!old_owner.isEmpty()) {
        service_lost_ = true;
        objects_loaded_ = false;
        adapters_.clear();
        devices_.clear();
        paired_.clear();
        if (phase_ == Phase::active) {
            active_adapter_.clear();
            lose(messages::lost_service(), BleCause::no_service);
        }
    }
    if (!new_owner.isEmpty()) {
        service_lost_ = false;
        if (phase_ == Phase::idle && has_established())
            arm_recovery();
    }
}

void Session::on_interfaces_added(const QDBusMessage& message)
{
    Rejections rejected;
    const auto object = parse_interfaces_added(message, rejected);
    report(rejected);
    if (object)
        add_interfaces(*object, true);
}

void Session::on_interfaces_removed(const QDBusMessage& message)
{
    Rejections rejected;
    const auto removed = parse_interfaces_removed(message, rejected);
    report(rejected);
    if (!removed)
        return;
    const QString& path = removed->path;
    if (removed->device) {
        devices_.remove(path);
        paired_.remove(path);
    }
    if (removed->adapter) {
        adapters_.remove(path);
        // BlueZ does not always say that the adapter's devices went with it.
        drop_devices_of(path);
        if (path == active_adapter_) {
            active_adapter_.clear();
            if (phase_ == Phase::active)
                lose(messages::lost_adapter_removed(path), BleCause::no_adapter);
        }
    }
}

void Session::drop_devices_of(const QString& adapter)
{
    for (auto it = devices_.begin(); it != devices_.end();) {
        if (is_device_of(it.key(), adapter)) {
            paired_.remove(it.key());
            it = devices_.erase(it);
        } else {
            ++it;
        }
    }
}

void Session::on_properties_changed(const QDBusMessage& message)
{
    Rejections rejected;
    const auto changed = parse_properties_changed(message, rejected);
    report(rejected);
    if (!changed)
        return;
    if (changed->interface == ChangedProperties::Interface::device)
        change_device(message.path(), changed->device, changed->invalidated);
    else if (changed->interface == ChangedProperties::Interface::adapter)
        change_adapter(message.path(), changed->adapter);
}

void Session::change_device(const QString& path, const DeviceProperties& changed, const QStringList& invalidated)
{
    auto it = devices_.find(path);
    if (it == devices_.end()) {
        // A device heard before the session learned of it (its adapter came
        // back, for one): its name comes with its properties.
        it = devices_.insert(path, Device{});
        request_device_properties(path);
    }
    Device& device = *it;

    if (changed.name)
        device.name = changed.name;
    if (changed.alias)
        device.alias = changed.alias;
    if (changed.address)
        device.address = changed.address;
    if (changed.paired)
        device.paired = changed.paired;
    if (changed.bonded)
        device.bonded = changed.bonded;
    if (changed.rssi)
        device.rssi = changed.rssi;
    if (!invalidated.isEmpty()) {
        if (invalidated.contains(name_key))
            device.name.reset();
        if (invalidated.contains(alias_key))
            device.alias.reset();
        if (invalidated.contains(paired_key))
            device.paired.reset();
        if (invalidated.contains(bonded_key))
            device.bonded.reset();
        if (invalidated.contains(rssi_key))
            device.rssi.reset();
    }
    // A pairing made or removed, or a paired device renamed, counts from
    // the next advertisement on.
    update_pairing(path, device);

    // An advertisement whose RSSI was left out is no reading: the RSSI that
    // the device had before does not stand in for it.
    const bool heard = changed.rssi || (changed.advertising_data && !changed.rssi_rejected);
    if (heard && device.rssi)
        deliver(path, device);
}

void Session::request_device_properties(const QString& path)
{
    if (!connected_)
        return;
    Device& device = devices_[path];
    if (device.properties_requested)
        return;
    device.properties_requested = true;
    call(path, properties_interface, QStringLiteral("GetAll"), {device_interface},
         [this, path](const QDBusPendingCall& call) {
             if (call.isError())
                 return;
             Rejections rejected;
             const auto properties = parse_device_properties(call.reply(), rejected);
             report(rejected);
             const auto it = devices_.find(path);
             if (!properties || it == devices_.end())
                 return;
             // Newer news from signals wins over this answer.
             if (!it->name)
                 it->name = properties->name;
             if (!it->alias)
                 it->alias = properties->alias;
             if (!it->address)
                 it->address = properties->address;
             if (!it->paired)
                 it->paired = properties->paired;
             if (!it->bonded)
                 it->bonded = properties->bonded;
             if (!it->rssi)
                 it->rssi = properties->rssi;
             update_pairing(path, *it);
         });
}

void Session::change_adapter(const QString& path, const AdapterProperties& changed)
{
    Adapter& adapter = adapters_[path];
    const bool powered_on = changed.powered.value_or(false) && !adapter.powered;
    if (changed.powered)
        adapter.powered = *changed.powered;
    if (changed.discovering)
        adapter.discovering = *changed.discovering;

    if (path == active_adapter_ && phase_ == Phase::active) {
        if (changed.powered && !adapter.powered) {
            lose(messages::lost_powered_off(path), BleCause::powered_off);
            return;
        }
        if (changed.discovering) {
            if (adapter.discovering)
                discovering_seen_ = true;
            else if (discovering_seen_)
                lose(messages::lost_discovery_stopped(path), BleCause::interrupted);
        }
        return;
    }
    if (powered_on && phase_ == Phase::idle && has_established())
        arm_recovery();
}

void Session::update_pairing(const QString& path, const Device& device)
{
    if (device.is_paired())
        paired_.insert(path);
    else
        paired_.remove(path);
}

bool Session::name_of_paired(const QString& sender, const QString& name) const
{
    // Only a device that this adapter can hear takes its name away from others.
    for (const QString& path : paired_) {
        if (path == sender || !is_device_of(path, active_adapter_))
            continue;
        const auto it = devices_.constFind(path);
        if (it != devices_.constEnd() && it->goes_by(name))
            return true;
    }
    return false;
}

void Session::deliver(const QString& path, const Device& device)
{
    if (!is_device_of(path, active_adapter_))
        return;
    Advertisement advertisement{device.name, *device.rssi};
    advertisement.address = device.address.value_or(QString());
    advertisement.paired = device.is_paired();
    if (advertisement.paired)
        advertisement.alias = device.alias;
    else if (device.name)
        advertisement.name_of_paired = name_of_paired(path, *device.name);
    // A listener may stop users, its own included, so the ones to call are
    // fixed first and looked up again before each call.
    QVarLengthArray<UserId, 8> receivers;
    for (const auto& [id, user] : users_)
        if (user.established)
            receivers.append(id);
    for (const UserId id : receivers) {
        const auto it = users_.find(id);
        if (it != users_.end() && it->second.established && it->second.listener)
            it->second.listener(path, advertisement);
    }
}

} // namespace korvane::bluez
