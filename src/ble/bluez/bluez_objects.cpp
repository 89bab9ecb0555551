#include "ble/bluez/bluez_session.h"

#include "ble/bluez/bluez_messages.h"
#include "ble/bluez/bluez_names.h"
#include "core/log.h"

#include <QDBusMessage>
#include <QDBusPendingCall>

// The session's view of BlueZ: its adapters and devices as BlueZ reports
// them, which devices are paired, and each advertisement passed on to the
// users. The discovery's phases and its recovery are in bluez_session.cpp.
namespace korvane::bluez {

namespace {

using namespace names;

bool is_device_of(const QString& device_path, const QString& adapter_path)
{
    return !adapter_path.isEmpty() && device_path.size() > adapter_path.size() &&
           device_path.startsWith(adapter_path) && device_path.at(adapter_path.size()) == QLatin1Char('/');
}

} // namespace

bool Session::device_name(const QString& device_path, std::optional<QString>& name) const
{
    const auto it = devices_.constFind(device_path);
    if (it == devices_.constEnd())
        return false;
    name = (it->name || !it->is_paired()) ? it->name : it->alias;
    return true;
}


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
        else if (from_signal)
            move_to_first_adapter();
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
    if (from_signal)
        update_subscription();
}

std::optional<QSet<QString>> Session::followed_objects() const
{
    if (phase_ != Phase::active || !objects_loaded_ || active_adapter_.isEmpty())
        return std::nullopt;
    const std::optional<QStringList> names = users_.wanted_names();
    if (!names || names->isEmpty())
        return std::nullopt;
    QSet<QString> objects;
    for (const QString& name : *names) {
        // Only a paired device stands for its name: an unpaired target is
        // matched by what any device advertises.
        bool paired = false;
        for (const QString& path : paired_) {
            const auto it = devices_.constFind(path);
            if (it != devices_.constEnd() && is_device_of(path, active_adapter_) && it->goes_by(name)) {
                objects.insert(path);
                paired = true;
            }
        }
        if (!paired)
            return std::nullopt;
    }
    // The adapters' own changes (powered, discovering) keep the discovery's
    // loss and recovery in sight.
    for (auto it = adapters_.constBegin(); it != adapters_.constEnd(); ++it)
        objects.insert(it.key());
    return objects;
}

void Session::update_subscription()
{
    if (!subscribed_ || (!has_established() && !has_pending()))
        return;
    const std::optional<QSet<QString>> wanted = followed_objects();
    if (!wanted) {
        if (!every_object_) {
            every_object_ = connection_.connect(service_name, QString(), properties_interface,
                                                QStringLiteral("PropertiesChanged"), this,
                                                SLOT(on_properties_changed(QDBusMessage)));
            if (!every_object_)
                return; // the followed ones stay: better some than none
            // What changed meanwhile on the devices not followed was missed.
            refresh_objects();
        }
        for (const QString& path : std::as_const(followed_))
            follow(path, false);
        followed_.clear();
        return;
    }
    // The followed objects' own subscriptions first, then the end of the
    // others: no change of theirs is missed on the way.
    for (const QString& path : *wanted)
        if (!followed_.contains(path) && follow(path, true))
            followed_.insert(path);
    for (auto it = followed_.begin(); it != followed_.end();) {
        if (wanted->contains(*it)) {
            ++it;
            continue;
        }
        follow(*it, false);
        it = followed_.erase(it);
    }
    // One that could not be subscribed on its own keeps every object's.
    if (every_object_ && followed_ == *wanted) {
        connection_.disconnect(service_name, QString(), properties_interface, QStringLiteral("PropertiesChanged"),
                               this, SLOT(on_properties_changed(QDBusMessage)));
        every_object_ = false;
    }
}

bool Session::follow(const QString& path, bool on)
{
    if (on)
        return connection_.connect(service_name, path, properties_interface, QStringLiteral("PropertiesChanged"), this,
                                   SLOT(on_followed_properties_changed(QDBusMessage)));
    return connection_.disconnect(service_name, path, properties_interface, QStringLiteral("PropertiesChanged"), this,
                                  SLOT(on_followed_properties_changed(QDBusMessage)));
}

void Session::refresh_objects()
{
    if (phase_ != Phase::active)
        return; // a start asks for the objects itself
    call(QStringLiteral("/"), object_manager_interface, QStringLiteral("GetManagedObjects"), {},
         [this](const QDBusPendingCall& call) {
             if (call.isError() || !subscribed_)
                 return;
             Rejections rejected;
             const auto objects = parse_managed_objects(call.reply(), rejected);
             report(rejected);
             if (!objects)
                 return;
             load_objects(*objects);
             update_subscription();
         });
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
    // A followed device gone: its name must be matched among all again.
    update_subscription();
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
    // A followed object's changes come through its own subscription; while
    // both run (as the subscription switches), each change counts once.
    if (followed_.contains(message.path()))
        return;
    handle_properties_changed(message);
}

void Session::on_followed_properties_changed(const QDBusMessage& message)
{
    if (!followed_.contains(message.path()))
        return;
    handle_properties_changed(message);
}

void Session::handle_properties_changed(const QDBusMessage& message)
{
    Rejections rejected;
    const auto changed = parse_properties_changed(message, rejected);
    report(rejected);
    if (!changed)
        return;
    if (changed->interface == ChangedProperties::Interface::device) {
        // A pairing made or removed, or a device renamed, may change what
        // must be subscribed; an RSSI alone never does.
        const DeviceProperties& device = changed->device;
        const bool identity = device.name || device.alias || device.paired || device.bonded ||
                              !changed->invalidated.isEmpty();
        change_device(message.path(), device, changed->invalidated);
        if (identity)
            update_subscription();
    }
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
    users_.deliver(path, advertisement);
}

} // namespace korvane::bluez
