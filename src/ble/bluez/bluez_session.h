#pragma once

#include "ble/ble_scanner.h"
#include "ble/bluez/bluez_parse.h"
#include "ble/session_backend.h"
#include "ble/session_users.h"
#include "core/clock.h"

#include <QDBusConnection>
#include <QHash>
#include <QMap>
#include <QMutex>
#include <QObject>
#include <QSet>
#include <QString>

#include <functional>
#include <optional>
#include <vector>

class QDBusMessage;
class QDBusPendingCall;
class QDBusServiceWatcher;

namespace korvane::bluez {

class Session;
using SessionHandle = korvane::SessionHandle<Session>;

// The process's one client of BlueZ (org.bluez on the system bus): one
// discovery session shared by every scan and every one-shot discovery of the
// process, since BlueZ keeps one discovery per D-Bus client.
//
// Users are added once and then started and stopped. The first user to
// start sets the discovery filter and starts discovery on the adapter whose
// object path sorts first; the last one to stop ends it. Every advertisement
// of a device of that adapter reaches each started user. Each start asks
// BlueZ for its objects afresh; while no user is started, the session does
// not subscribe to BlueZ's signals at all.
//
// An adapter that comes while discovery runs on one that sorts after it
// takes the discovery over: bluetoothd registers its adapters in no fixed
// order when it starts again, and pairings belong to one adapter.
//
// While users remain, losing the discovery (org.bluez gone, the adapter
// removed or powered off, Discovering turned false) is announced once, and
// the session starts discovery again by itself when the cause goes away;
// then it announces that scanning is back.
//
// The session subscribes to what its users need: when every started user is
// after named devices and each name is that of a device paired with this
// computer on the adapter in use, the property changes of those devices and
// of the adapters only; otherwise, or while discovery starts, those of every
// object. A pairing made, removed or renamed switches it either way.
//
// Whatever org.bluez sends goes through bluez_parse.h first: messages and
// values of an unexpected type are ignored, each kind logged once.
//
// Everything here runs on the session's thread.
class Session final : public QObject {
    Q_OBJECT

public:
    using UserId = SessionUsers::Id;
    // Receives the device's object path with each advertisement.
    using Listener = SessionUsers::Listener;

    // How long one call to BlueZ may take.
    static constexpr int call_timeout_ms = 10000;
    // How soon a recovery that BlueZ refused is tried again.
    static constexpr int retry_interval_ms = 2000;

    Session(std::shared_ptr<SessionHandle> handle, ScanningObserver observer, Clock& clock);
    ~Session() override;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // A user receives advertisements from a successful start until its stop:
    // of every device, or when `names` is given, at least of the devices that
    // go by those names.
    UserId add_user(Listener listener, std::optional<QStringList> names = std::nullopt);
    // `done` runs once the user's advertisements flow, or with the reason
    // why discovery could not start.
    void start_user(UserId id, BleCompletion done);
    // Ends the user's advertisements at once. `done` runs when BlueZ has
    // stopped discovery if this was the last user, otherwise at once.
    void stop_user(UserId id, BleCompletion done);
    // Stops the user without a completion and forgets it; a start still
    // pending is never completed.
    void remove_user(UserId id);

    // The current name of a device the session knows, or for a paired
    // device without one the name the system shows for it: false if unknown.
    bool device_name(const QString& device_path, std::optional<QString>& name) const;

private slots:
    void on_service_owner_changed(const QString& service, const QString& old_owner, const QString& new_owner);
    void on_interfaces_added(const QDBusMessage& message);
    void on_interfaces_removed(const QDBusMessage& message);
    // Property changes of every object but the followed ones.
    void on_properties_changed(const QDBusMessage& message);
    // Property changes of one followed object.
    void on_followed_properties_changed(const QDBusMessage& message);

private:
    enum class Phase { idle, starting, active, stopping };

    struct Failure {
        enum class Kind { no_bus, no_service, no_adapter, powered_off, bluez };
        Kind kind;
        QString message;
        // What the user is told; BlueZ's own refusals say it by their name.
        BleCause cause = cause_of(kind);
        static BleCause cause_of(Kind kind);
        // The cause goes away with an event that the session watches for.
        bool awaits_event() const { return kind != Kind::no_bus && kind != Kind::bluez; }
    };

    struct Adapter {
        bool powered = false;
        bool discovering = false;
    };

    struct Device {
        std::optional<QString> name;
        std::optional<QString> alias;
        std::optional<QString> address;
        std::optional<bool> paired;
        std::optional<bool> bonded;
        std::optional<int> rssi;
        bool properties_requested = false;

        bool is_paired() const { return paired.value_or(false) || bonded.value_or(false); }
        bool goes_by(const QString& text) const { return name == text || alias == text; }
    };

    bool ensure_connection(QString& error);
    void disconnect_from_bus();
    bool subscribe();
    void unsubscribe();
    void handle_properties_changed(const QDBusMessage& message);
    // The objects whose property changes alone the users need, or unset
    // when they need those of every device.
    std::optional<QSet<QString>> followed_objects() const;
    // Subscribes to the property changes that the users need, and no more.
    void update_subscription();
    bool follow(const QString& path, bool on);
    void refresh_objects();
    void call(const QString& path, const QString& interface, const QString& method, const QVariantList& arguments,
              std::function<void(const QDBusPendingCall& reply)> on_reply);

    void reconcile();
    void begin_start();
    void continue_start();
    void set_filter(const QString& adapter, bool retried);
    void start_discovery(const QString& adapter, bool retried);
    void finish_start(const QString& adapter, std::optional<Failure> failure);
    void begin_stop();
    void lose(const QString& message, BleCause cause);
    void arm_recovery();
    void move_to_first_adapter();
    std::optional<Failure> failure_of(const QString& method, const QDBusPendingCall& reply) const;
    std::optional<Failure> unusable(const QString& adapter) const;

    void load_objects(const QList<ObjectInterfaces>& objects);
    void add_interfaces(const ObjectInterfaces& object, bool from_signal);
    void change_device(const QString& path, const DeviceProperties& changed, const QStringList& invalidated);
    void change_adapter(const QString& path, const AdapterProperties& changed);
    void report(const Rejections& rejected);
    void deliver(const QString& path, const Device& device);
    void update_pairing(const QString& path, const Device& device);
    bool name_of_paired(const QString& sender, const QString& name) const;
    void request_device_properties(const QString& path);
    void drop_devices_of(const QString& adapter);
    void release_detached_waiters(const BleError& error);

    void after_user_left();
    bool has_established() const;
    bool has_pending() const;
    QString chosen_adapter() const;

    const std::shared_ptr<SessionHandle> handle_;
    const ScanningObserver observer_;
    const QString connection_name_;
    QDBusConnection connection_;
    bool connected_ = false;
    bool subscribed_ = false;
    // The property changes subscribed to: those of every object, and on
    // their own those of the followed objects, which come only that way.
    // While every target is a paired device, only the targets and the
    // adapters are followed and nothing else is subscribed: the bus daemon
    // then wakes this process for no other device.
    bool every_object_ = false;
    QSet<QString> followed_;
    QDBusServiceWatcher* service_watcher_ = nullptr;

    // What BlueZ has, as far as the session knows.
    bool objects_loaded_ = false;
    bool service_lost_ = false; // org.bluez left the bus and has not come back
    QMap<QString, Adapter> adapters_; // sorted by object path
    QHash<QString, Device> devices_;
    // The devices of devices_ paired with this computer: few, so each
    // advertisement can be checked against all of them.
    QSet<QString> paired_;

    SessionUsers users_;
    std::vector<BleCompletion> detached_waiters_; // starts of users stopped before their start ended
    std::vector<BleCompletion> stop_waiters_;

    Phase phase_ = Phase::idle;
    QString active_adapter_;        // the adapter that the discovery runs or ran on
    bool discovering_seen_ = false; // Discovering was true since the discovery started
    bool recovery_armed_ = false;   // a recovery attempt is due
    bool lost_announced_ = false;
    QString last_recovery_failure_;
    Clock& clock_;
    std::unique_ptr<SleepHandle> retry_; // the next try of a refused recovery
    QSet<QString> reported_; // the kinds of rejection already logged
};

} // namespace korvane::bluez
