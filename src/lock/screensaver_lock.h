#pragma once

#include "lock/lock_chain.h"

#include <QDBusConnection>
#include <QObject>

#include <functional>
#include <memory>
#include <optional>

namespace korvane {

// A desktop's screensaver on the session bus: GNOME's org.gnome.ScreenSaver,
// org.freedesktop.ScreenSaver of KDE and others, MATE's, Cinnamon's, Xfce's.
struct Screensaver {
    QString service;
    QString path;
    QString interface; // of both GetActive and Lock
    Evidence evidence = Evidence::own_word;

    static Screensaver gnome();
    // GNOME Shell's own shield (GNOME 42 and later), behind the proxy that
    // owns org.gnome.ScreenSaver only once something has started it.
    static Screensaver gnome_shell();
    static Screensaver freedesktop();
    static Screensaver mate();
    static Screensaver cinnamon();
    static Screensaver xfce();
};

// Who answers for a screensaver during one attempt. Any program on the
// session bus may take a free well-known name, so questions go to the
// unique name that held it when first asked, or to the one whose Lock this
// attempt called; a newcomer is not heard. Nothing is started by asking:
// an activatable service that is not running is no screensaver.
class ScreensaverPeer {
public:
    ScreensaverPeer(QDBusConnection session_bus, Screensaver screensaver);
    ScreensaverPeer(const ScreensaverPeer&) = delete;
    ScreensaverPeer& operator=(const ScreensaverPeer&) = delete;

    const Screensaver& screensaver() const { return screensaver_; }
    const QDBusConnection& bus() const { return bus_; }

    // `found` receives the unique name (empty: the name has no owner), or
    // nothing when the bus could not be asked; on a later turn of this
    // thread's loop, unless `context` is gone by then.
    using Found = std::function<void(const std::optional<QString>& owner)>;
    // The owner known to this attempt, looked up at the first call.
    void owner(QObject* context, Found found);
    // Looks the owner up now and keeps it (before calling its Lock).
    void take_current_owner(QObject* context, Found found);

private:
    void look_up(QObject* context, bool replace, Found found);

    QDBusConnection bus_;
    Screensaver screensaver_;
    std::optional<QString> owner_;
    QObject calls_;
};

// GetActive: true while the screensaver's shield is up.
class ScreensaverActive final : public LockStateSource {
public:
    explicit ScreensaverActive(std::shared_ptr<ScreensaverPeer> peer);
    QString name() const override { return peer_->screensaver().service; }
    Evidence evidence() const override { return peer_->screensaver().evidence; }
    void query(int timeout_ms, std::function<void(LockState state)> answer) override;

private:
    std::shared_ptr<ScreensaverPeer> peer_;
    QObject owner_;
};

// Lock: GNOME answers once its shield is up.
class ScreensaverLock final : public LockMechanism {
public:
    explicit ScreensaverLock(std::shared_ptr<ScreensaverPeer> peer);
    QString name() const override { return peer_->screensaver().service + QStringLiteral(".Lock"); }
    void lock(MechanismDone done) override;

private:
    std::shared_ptr<ScreensaverPeer> peer_;
    QObject owner_;
};

} // namespace korvane
