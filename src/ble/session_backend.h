#pragma once

#include "ble/ble_scanner.h"
#include "core/clock.h"
#include "core/system_clock.h"

#include <QHash>
#include <QMetaObject>
#include <QMutex>
#include <QStringList>
#include <QThread>

#include <cmath>
#include <functional>
#include <memory>
#include <optional>

namespace korvane {

// The way to a backend's session from any thread, while the session exists.
// The session lives on the thread that first used the backend (the worker
// loop) and is destroyed there: by its owner, or when that thread ends; it
// clears `session` when it goes.
template <typename Session>
struct SessionHandle {
    QMutex mutex;
    Session* session = nullptr; // guarded by mutex

    // Runs `job` on the session's thread: at once when called there,
    // otherwise queued. Does nothing once the session is gone.
    void post(std::function<void(Session& session)> job)
    {
        QMutexLocker lock(&mutex);
        Session* target = session;
        if (!target)
            return;
        if (target->thread() == QThread::currentThread()) {
            // The session dies only on this thread, so it outlives the unlock.
            lock.unlock();
            job(*target);
            return;
        }
        QMetaObject::invokeMethod(target, [target, job = std::move(job)] { job(*target); }, Qt::QueuedConnection);
    }

    // Called by the session as it goes: jobs posted from now on are dropped.
    void forget(const Session* going)
    {
        QMutexLocker lock(&mutex);
        if (session == going)
            session = nullptr;
    }
};

// One continuous scan: one user of the session for the scan's whole life.
template <typename Session>
class SessionScan final : public ContinuousScan {
public:
    // `names`: the devices the scan is after, unset for every device.
    SessionScan(Session& session, std::shared_ptr<SessionHandle<Session>> handle, AdvertisementCallback callback,
                std::optional<QStringList> names = std::nullopt)
        : session_(session), handle_(std::move(handle))
    {
        // The session names the device of each advertisement; a scan has no use for it.
        id_ = session_.add_user(
            [callback = std::move(callback)](const QString&, const Advertisement& advertisement) {
                callback(advertisement);
            },
            std::move(names));
    }

    ~SessionScan() override
    {
        // Possibly on another thread, after the worker loop has ended: the
        // handle knows whether the session is still there.
        handle_->post([id = id_](Session& session) { session.remove_user(id); });
    }

    SessionScan(const SessionScan&) = delete;
    SessionScan& operator=(const SessionScan&) = delete;

    void start(BleCompletion done) override { session_.start_user(id_, std::move(done)); }
    void stop(BleCompletion done) override { session_.stop_user(id_, std::move(done)); }

private:
    Session& session_;
    std::shared_ptr<SessionHandle<Session>> handle_;
    typename Session::UserId id_ = 0;
};

// A sleep that ends with the QObject it belongs to.
class OwnedSleep final : public QObject {
public:
    using QObject::QObject;
    std::unique_ptr<SleepHandle> handle;
};

// A BleScanner on a session that serves any number of users at once: every
// scan and every discovery is one user. `Session` is a QObject constructed
// from (handle, observer, clock) that offers add_user (a listener, and the
// names the user is after, unset for every device), start_user, stop_user,
// remove_user and device_name. The backend may be created on any thread;
// the session is made on the thread of the first use. Discovery windows and
// the session's waits run on `clock`, which outlives the backend and its
// session.
template <typename Session>
class SessionBackend : public BleScanner {
public:
    explicit SessionBackend(Clock& clock = system_clock())
        : handle_(std::make_shared<SessionHandle<Session>>()), clock_(clock)
    {
    }

    ~SessionBackend() override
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

    SessionBackend(const SessionBackend&) = delete;
    SessionBackend& operator=(const SessionBackend&) = delete;

    std::unique_ptr<ContinuousScan> create_scan(AdvertisementCallback on_advertisement) override
    {
        return std::make_unique<SessionScan<Session>>(session(), handle_, std::move(on_advertisement));
    }

    std::unique_ptr<ContinuousScan> create_scan_for(const QStringList& names,
                                                    AdvertisementCallback on_advertisement) override
    {
        return std::make_unique<SessionScan<Session>>(session(), handle_, std::move(on_advertisement), names);
    }

    void discover(double seconds, std::function<void(const DiscoveryResult& result)> done) override
    {
        Session& session = this->session();

        // The devices heard within the window, in the order first heard,
        // with the name each was listed by when last heard.
        struct Window {
            QStringList order;
            QHash<QString, std::optional<QString>> names;
        };
        auto window = std::make_shared<Window>();
        const auto id = session.add_user([window](const QString& device, const Advertisement& advertisement) {
            const auto it = window->names.find(device);
            if (it == window->names.end()) {
                window->order << device;
                window->names.insert(device, advertisement.listed_name());
            } else {
                *it = advertisement.listed_name();
            }
        });

        const double length = std::isfinite(seconds) && seconds > 0 ? seconds : 0.0;
        Clock* clock = &clock_;
        session.start_user(id, [&session, clock, id, window, length, done = std::move(done)](const BleError& error) mutable {
            if (error) {
                session.remove_user(id);
                done(DiscoveryResult{error, {}});
                return;
            }
            // A session that goes first takes the window's end with it.
            auto* sleep = new OwnedSleep(&session);
            sleep->handle = clock->sleep(length, [&session, sleep, id, window, done = std::move(done)] {
                DiscoveryResult result;
                for (const QString& device : window->order) {
                    // A name learnt after the device was last heard counts too.
                    std::optional<QString> name = window->names.value(device);
                    session.device_name(device, name);
                    result.names << name;
                }
                session.remove_user(id);
                done(result);
                sleep->deleteLater();
            });
        });
    }

    void set_scanning_observer(ScanningObserver observer) override { observer_ = std::move(observer); }

private:
    Session& session()
    {
        {
            QMutexLocker lock(&handle_->mutex);
            if (handle_->session)
                return *handle_->session;
        }
        auto* session = new Session(handle_, observer_, clock_);
        // The session belongs to this thread and ends with it at the latest.
        QObject::connect(QThread::currentThread(), &QThread::finished, session, [session] { delete session; },
                         Qt::DirectConnection);
        QMutexLocker lock(&handle_->mutex);
        handle_->session = session;
        return *session;
    }

    std::shared_ptr<SessionHandle<Session>> handle_;
    Clock& clock_;
    ScanningObserver observer_;
};

} // namespace korvane
