#pragma once

#include "ble/ble_scanner.h"
#include "ble/session_backend.h"
#include "ble/session_users.h"
#include "core/clock.h"

#include <QBluetoothDeviceDiscoveryAgent>
#include <QBluetoothDeviceInfo>
#include <QHash>
#include <QMutex>
#include <QObject>

#include <memory>
#include <vector>

namespace korvane::qtble {

class Session;
using SessionHandle = korvane::SessionHandle<Session>;

// The BLE backend of Windows and macOS, on Qt Bluetooth: one continuous
// low-energy QBluetoothDeviceDiscoveryAgent shared by every scan and every
// discovery of the process, started by the first user and stopped by the
// last. When the agent fails or ends while users remain, scanning is
// announced as lost and the agent is started again every few seconds until
// it runs; then scanning is announced as back.
//
// Lives on the thread that first used the backend (the worker loop).
class Session final : public QObject {
    Q_OBJECT

public:
    using UserId = SessionUsers::Id;
    using Listener = SessionUsers::Listener;

    static constexpr int retry_interval_ms = 3000;

    Session(std::shared_ptr<SessionHandle> handle, ScanningObserver observer, Clock& clock);
    ~Session() override;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Qt's discovery hands over every device: `names` changes nothing here.
    UserId add_user(Listener listener, std::optional<QStringList> names = std::nullopt);
    void start_user(UserId id, BleCompletion done);
    void stop_user(UserId id, BleCompletion done);
    void remove_user(UserId id);

    bool device_name(const QString& device, std::optional<QString>& name) const;

    // The Polish text for an error of the agent.
    static QString message_for(QBluetoothDeviceDiscoveryAgent::Error error, const QString& detail);
    // What an error of the agent means for the user.
    static BleCause cause_for(QBluetoothDeviceDiscoveryAgent::Error error);

private:

    bool wanted() const;
    // Starts the agent; the error text if it did not start.
    BleError start_agent();
    void stop_agent();
    void on_device(const QBluetoothDeviceInfo& info, bool heard);
    void on_agent_error(QBluetoothDeviceDiscoveryAgent::Error error);
    void on_agent_ended();
    void lose(const QString& message, BleCause cause);
    void retry();
    void retry_later();

    const std::shared_ptr<SessionHandle> handle_;
    const ScanningObserver observer_;
    QBluetoothDeviceDiscoveryAgent* agent_ = nullptr;
    bool running_ = false;  // the agent runs on behalf of the users
    bool stopping_ = false; // the session itself is stopping the agent
    bool lost_ = false;
    BleError last_retry_failure_;
    Clock& clock_;
    std::unique_ptr<SleepHandle> retry_; // the next start of a lost agent
    SessionUsers users_;
    QHash<QString, std::optional<QString>> names_;
};

// The BleScanner on the session above.
using QtBleScanner = SessionBackend<Session>;

} // namespace korvane::qtble
