#include "ble/bluez/bluez_ble_scanner.h"

#include "ble/bluez/bluez_session.h"

#include <QHash>
#include <QThread>
#include <QTimer>

#include <cmath>

namespace korvane::bluez {

namespace {

// One continuous scan: one user of the session for the scan's whole life.
class BluezScan final : public ContinuousScan {
public:
    BluezScan(Session& session, std::shared_ptr<SessionHandle> handle, AdvertisementCallback callback)
        : session_(session), handle_(std::move(handle))
    {
        // The session calls back with every advertisement; the scan ignores
        // which device sent it.
        id_ = session_.add_user([callback = std::move(callback)](const QString&, const Advertisement& advertisement) {
            callback(advertisement);
        });
    }

    ~BluezScan() override
    {
        // Possibly on another thread, after the worker loop has ended: the
        // handle knows whether the session is still there.
        handle_->post([id = id_](Session& session) { session.remove_user(id); });
    }

    BluezScan(const BluezScan&) = delete;
    BluezScan& operator=(const BluezScan&) = delete;

    void start(BleCompletion done) override { session_.start_user(id_, std::move(done)); }
    void stop(BleCompletion done) override { session_.stop_user(id_, std::move(done)); }

private:
    Session& session_;
    std::shared_ptr<SessionHandle> handle_;
    Session::UserId id_ = 0;
};

} // namespace

BluezBleScanner::BluezBleScanner() : handle_(std::make_shared<SessionHandle>()) {}

BluezBleScanner::~BluezBleScanner()
{
    QMutexLocker lock(&handle_->mutex);
    Session* session = handle_->session;
    if (!session)
        return;
    if (session->thread() == QThread::currentThread()) {
        lock.unlock();
        delete session;
    } else {
        // Its thread still runs, or is ending and deletes it itself.
        session->deleteLater();
    }
}

void BluezBleScanner::set_scanning_observer(ScanningObserver observer)
{
    observer_ = std::move(observer);
}

Session& BluezBleScanner::session()
{
    {
        QMutexLocker lock(&handle_->mutex);
        if (handle_->session)
            return *handle_->session;
    }
    auto* session = new Session(handle_, observer_);
    // The session belongs to this thread and ends with it at the latest.
    QObject::connect(QThread::currentThread(), &QThread::finished, session, [session] { delete session; },
                     Qt::DirectConnection);
    QMutexLocker lock(&handle_->mutex);
    handle_->session = session;
    return *session;
}

std::unique_ptr<ContinuousScan> BluezBleScanner::create_scan(AdvertisementCallback on_advertisement)
{
    return std::make_unique<BluezScan>(session(), handle_, std::move(on_advertisement));
}

void BluezBleScanner::discover(double seconds, std::function<void(const DiscoveryResult& result)> done)
{
    Session& session = this->session();

    // The devices heard within the window, in the order first heard, with
    // the name each had when last heard.
    struct Window {
        QStringList order;
        QHash<QString, std::optional<QString>> names;
    };
    auto window = std::make_shared<Window>();
    auto listener = [window](const QString& path, const Advertisement& advertisement) {
        const auto it = window->names.find(path);
        if (it == window->names.end()) {
            window->order << path;
            window->names.insert(path, advertisement.name);
        } else {
            *it = advertisement.name;
        }
    };

    const int milliseconds = std::isfinite(seconds) && seconds > 0 ? static_cast<int>(std::lround(seconds * 1000)) : 0;
    const Session::UserId id = session.add_user(std::move(listener));
    session.start_user(id, [&session, id, window, milliseconds, done = std::move(done)](const BleError& error) mutable {
        if (error) {
            session.remove_user(id);
            done(DiscoveryResult{error, {}});
            return;
        }
        QTimer::singleShot(milliseconds, &session, [&session, id, window, done = std::move(done)] {
            DiscoveryResult result;
            for (const QString& path : window->order) {
                // A name learnt after the device was last heard counts too.
                std::optional<QString> name = window->names.value(path);
                session.device_name(path, name);
                result.names << name;
            }
            session.remove_user(id);
            done(result);
        });
    });
}

} // namespace korvane::bluez
