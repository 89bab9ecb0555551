/*
 * Shares one Qt discovery agent among the session's users. The first start_user() starts the
 * agent, on_device() turns its reports into advertisements for users_, and the agent is stopped
 * when no started user is left. An error or end of the agent goes through lose(), which announces
 * it and sets retry() going until the agent runs again. The flags steer this: running_ while the
 * agent serves users, lost_ between a loss and its recovery, stopping_ while the session itself
 * starts or stops the agent, so that signals from those calls are not taken for a loss.
 */
#include "ble/qt/qt_ble_scanner.h"

#include "ble/ble_limits.h"
#include "ble/scanning_announcement.h"
#include "core/log.h"

#include <QBluetoothAddress>
#include <QBluetoothUuid>
#include <QStringList>
#include <QThread>

#include <cmath>

namespace korvane::qtble {

namespace {

// A device's identity for the session: its address, or on macOS, which
// hides addresses, the identifier the system gives it.
QString device_key(const QBluetoothDeviceInfo& info)
{
    if (!info.address().isNull())
        return info.address().toString();
    return info.deviceUuid().toString();
}

} // namespace

Session::Session(std::shared_ptr<SessionHandle> handle, ScanningObserver observer, Clock& clock)
    : handle_(std::move(handle)), observer_(std::move(observer)), clock_(clock)
{
}

Session::~Session()
{
    // Forgetting comes first, so that no other thread can queue a job to a session that is being
    // destroyed.
    handle_->forget(this);
    if (agent_) {
        stopping_ = true;
        // Cut off before stop(), whose signals would otherwise reach a session that is half gone.
        // The agent itself is deleted as a child of this object.
        agent_->disconnect(this);
        agent_->stop();
    }
}

QString Session::message_for(QBluetoothDeviceDiscoveryAgent::Error error, const QString& detail)
{
    QString text;
    switch (error) {
    case QBluetoothDeviceDiscoveryAgent::PoweredOffError:
        text = QStringLiteral("Adapter Bluetooth jest wyłączony");
        break;
    case QBluetoothDeviceDiscoveryAgent::InvalidBluetoothAdapterError:
        text = QStringLiteral("Nie znaleziono adaptera Bluetooth");
        break;
    case QBluetoothDeviceDiscoveryAgent::UnsupportedPlatformError:
        text = QStringLiteral("Ten system nie obsługuje wyszukiwania urządzeń Bluetooth");
        break;
    case QBluetoothDeviceDiscoveryAgent::UnsupportedDiscoveryMethod:
        text = QStringLiteral("Adapter Bluetooth nie obsługuje Bluetooth LE");
        break;
    case QBluetoothDeviceDiscoveryAgent::LocationServiceTurnedOffError:
        text = QStringLiteral("Usługi lokalizacji są wyłączone");
        break;
    case QBluetoothDeviceDiscoveryAgent::MissingPermissionsError:
        text = QStringLiteral("Program nie ma uprawnień do Bluetooth");
        break;
    case QBluetoothDeviceDiscoveryAgent::InputOutputError:
        text = QStringLiteral("Błąd wejścia/wyjścia Bluetooth");
        break;
    // Also reached with NoError, when start_agent() finds the agent inactive although it reports
    // no error.
    default:
        text = QStringLiteral("Błąd Bluetooth");
        break;
    }
    if (!detail.isEmpty())
        text += QStringLiteral(" (%1)").arg(detail);
    return text;
}

BleCause Session::cause_for(QBluetoothDeviceDiscoveryAgent::Error error)
{
    switch (error) {
    case QBluetoothDeviceDiscoveryAgent::PoweredOffError:
        return BleCause::powered_off;
    case QBluetoothDeviceDiscoveryAgent::InvalidBluetoothAdapterError:
        return BleCause::no_adapter;
    case QBluetoothDeviceDiscoveryAgent::UnsupportedPlatformError:
    case QBluetoothDeviceDiscoveryAgent::UnsupportedDiscoveryMethod:
        return BleCause::unsupported;
    case QBluetoothDeviceDiscoveryAgent::LocationServiceTurnedOffError:
        return BleCause::location_off;
    case QBluetoothDeviceDiscoveryAgent::MissingPermissionsError:
        return BleCause::no_permission;
    default:
        return BleCause::other;
    }
}

Session::UserId Session::add_user(Listener listener, std::optional<QStringList> names)
{
    return users_.add(std::move(listener), std::move(names));
}

void Session::start_user(UserId id, BleCompletion done)
{
    // An unknown user or one already started gets success at once, and the agent is left alone.
    if (!users_.contains(id) || users_.is_started(id)) {
        done(std::nullopt);
        return;
    }
    // Three cases: an idle session starts the agent, a lost one retries now instead of waiting for
    // the timer, and a running one just takes the user in.
    if (!running_ && !lost_) {
        if (BleError error = start_agent()) {
            done(error);
            return;
        }
    } else if (lost_) {
        // Scanning is lost for the others: this start is one more attempt.
        retry();
        if (lost_) {
            done(last_retry_failure_ ? last_retry_failure_
                                     : BleError(QStringLiteral("Skanowanie Bluetooth nie działa"), BleCause::interrupted));
            return;
        }
    }
    // Marked only once the agent runs: a user whose start failed does not count in wanted(), so no
    // retries are kept up for it.
    users_.set_started(id, true);
    done(std::nullopt);
}

void Session::stop_user(UserId id, BleCompletion done)
{
    // Marked before wanted() is asked, or the last user would count itself and the agent would run
    // on. With nobody left, stop_agent() also ends the retries of a lost scan.
    users_.set_started(id, false);
    if (!wanted())
        stop_agent();
    done(std::nullopt);
}

void Session::remove_user(UserId id)
{
    users_.remove(id);
    if (!wanted())
        stop_agent();
}

bool Session::device_name(const QString& device, std::optional<QString>& name) const
{
    const auto it = names_.constFind(device);
    if (it == names_.constEnd())
        return false;
    // True with an unset name means that the device was last reported without a usable one. Only a
    // false result leaves the caller's value as it was, which discover() relies on to keep the
    // name it collected.
    name = *it;
    return true;
}

bool Session::wanted() const
{
    return users_.any_started();
}

BleError Session::start_agent()
{
    if (!agent_) {
        // Made on the first start and reused afterwards, so each signal is connected once and a
        // report is not handled twice.
        agent_ = new QBluetoothDeviceDiscoveryAgent(this);
        // Continuous: the low-energy search runs until it is stopped.
        agent_->setLowEnergyDiscoveryTimeout(0);
        connect(agent_, &QBluetoothDeviceDiscoveryAgent::deviceDiscovered, this,
                [this](const QBluetoothDeviceInfo& info) { on_device(info, true); });
        connect(agent_, &QBluetoothDeviceDiscoveryAgent::deviceUpdated, this,
                [this](const QBluetoothDeviceInfo& info, QBluetoothDeviceInfo::Fields fields) {
                    // Only these fields count as a sign that the device was heard. An update of
                    // any other field still refreshes names_ but reaches no user.
                    on_device(info, fields.testFlag(QBluetoothDeviceInfo::Field::RSSI) ||
                                        fields.testFlag(QBluetoothDeviceInfo::Field::ManufacturerData) ||
                                        fields.testFlag(QBluetoothDeviceInfo::Field::ServiceData));
                });
        connect(agent_, &QBluetoothDeviceDiscoveryAgent::errorOccurred, this, &Session::on_agent_error);
        connect(agent_, &QBluetoothDeviceDiscoveryAgent::finished, this, &Session::on_agent_ended);
        connect(agent_, &QBluetoothDeviceDiscoveryAgent::canceled, this, &Session::on_agent_ended);
    }
    // Errors of the start itself come out here, not as a loss.
    stopping_ = true;
    agent_->start(QBluetoothDeviceDiscoveryAgent::LowEnergyMethod);
    stopping_ = false;
    // An agent that is inactive without an error counts as failed too. The failure is put together
    // before stop_agent() touches the agent again.
    if (agent_->error() != QBluetoothDeviceDiscoveryAgent::NoError || !agent_->isActive()) {
        const BleError failure(message_for(agent_->error(), agent_->errorString()), cause_for(agent_->error()));
        stop_agent();
        return failure;
    }
    running_ = true;
    return std::nullopt;
}

void Session::stop_agent()
{
    // Dropping the handle calls off a retry that is still due.
    retry_.reset();
    lost_ = false;
    last_retry_failure_ = std::nullopt;
    // Lowered as well as raising stopping_: an end that the agent reports only after stop() has
    // returned is then ignored too.
    running_ = false;
    if (agent_ && agent_->isActive()) {
        stopping_ = true;
        agent_->stop();
        stopping_ = false;
    }
}

void Session::on_device(const QBluetoothDeviceInfo& info, bool heard)
{
    const QString key = device_key(info);
    // A name longer than a BLE name can be is no name of the device.
    const QString name = is_ble_name(info.name()) ? info.name() : QString();
    // Recorded before the RSSI check, so a report with RSSI 0 and a valid name still updates the
    // name that device_name() gives, though no advertisement is delivered.
    names_.insert(key, name.isEmpty() ? std::nullopt : std::optional<QString>(name));
    // Qt gives 0 for an RSSI it does not know; one that no radio reports is
    // no reading either.
    if (!heard || info.rssi() == 0 || !is_ble_rssi(info.rssi()))
        return;
    const Advertisement advertisement{name.isEmpty() ? std::nullopt : std::optional<QString>(name), info.rssi()};
    users_.deliver(key, advertisement);
}

void Session::on_agent_error(QBluetoothDeviceDiscoveryAgent::Error error)
{
    if (stopping_ || !running_)
        return;
    lose(QStringLiteral("Skanowanie BLE przerwane: %1").arg(message_for(error, agent_->errorString())),
         cause_for(error));
}

void Session::on_agent_ended()
{
    if (stopping_ || !running_)
        return;
    lose(QStringLiteral("Skanowanie BLE przerwane: wyszukiwanie urządzeń Bluetooth zakończyło się"),
         BleCause::interrupted);
}

void Session::lose(const QString& message, BleCause cause)
{
    // Cleared first, so that when the agent reports an error and then its end, the second signal
    // finds running_ false and one failure is handled once.
    running_ = false;
    // With no started user there is nobody to tell and nothing to resume.
    if (!wanted())
        return;
    if (!lost_) {
        lost_ = true;
        announce_scanning(observer_, {ScanningNotice::Kind::lost, message, cause});
    }
    retry_later();
}

void Session::retry_later()
{
    // The clock takes seconds: 3000 ms becomes 3.0. Assigning the handle replaces the earlier one,
    // so a retry forced by start_user() puts off the next timed one.
    retry_ = clock_.sleep(retry_interval_ms / 1000.0, [this] { retry(); });
}

void Session::retry()
{
    if (!wanted() && !lost_)
        return;
    if (BleError error = start_agent()) {
        if (error != last_retry_failure_)
            log_line(QStringLiteral("[BLE] Wznowienie skanowania nie powiodło się: %1").arg(log_text(*error)));
        last_retry_failure_ = error;
        // A failed start_agent() has cleared lost_ through stop_agent(). Without setting it again,
        // a later success would not be announced and start_user() would take the session for idle.
        lost_ = true;
        retry_later();
        return;
    }
    last_retry_failure_ = std::nullopt;
    // A successful start_agent() leaves lost_ alone, so it still tells here whether there is a
    // loss to call off.
    if (lost_) {
        lost_ = false;
        announce_scanning(observer_, {ScanningNotice::Kind::restored, QStringLiteral("Skanowanie BLE wznowione"),
                                      BleCause::other});
    }
}

} // namespace korvane::qtble
