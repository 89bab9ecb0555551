#pragma once

#include "system/lock_chain.h"

#include <QDBusConnection>
#include <QObject>

namespace korvane {

// A desktop's screensaver on the session bus: GNOME's org.gnome.ScreenSaver,
// or org.freedesktop.ScreenSaver of KDE and others.
struct Screensaver {
    QString service;
    QString path;
    QString interface; // of both GetActive and Lock

    static Screensaver gnome();
    static Screensaver freedesktop();
};

// GetActive: true while the screensaver's shield is up.
class ScreensaverActive final : public LockStateSource {
public:
    ScreensaverActive(QDBusConnection session_bus, Screensaver screensaver);
    QString name() const override { return screensaver_.service; }
    void query(std::function<void(LockState state)> answer) override;

private:
    QDBusConnection bus_;
    Screensaver screensaver_;
    QObject owner_;
};

// Lock: GNOME answers once its shield is up.
class ScreensaverLock final : public LockMechanism {
public:
    ScreensaverLock(QDBusConnection session_bus, Screensaver screensaver);
    QString name() const override { return screensaver_.interface + QStringLiteral(".Lock"); }
    void lock(MechanismDone done) override;

private:
    QDBusConnection bus_;
    Screensaver screensaver_;
    QObject owner_;
};

} // namespace korvane
