#pragma once

#include <QImage>
#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>

#include <functional>
#include <memory>
#include <optional>

namespace korvane {

// The tray icon that keeps the program within reach while its window is
// hidden: show the window, stop protection, quit. Its menu runs on the GUI
// thread, as the window does, and its items call their hooks at once.
class Tray final : public QObject {
public:
    struct Hooks {
        std::function<void()> show; // brings the window back
        std::function<void()> stop; // stops protection, as the window's own stop does
        std::function<void()> quit; // ends protection, the worker loop and the window
    };

    // The icon itself is made at its first use, not here: making it asks the
    // session bus whether the desktop has a tray (Qt's D-Bus tray), and waits
    // for the answer.
    Tray(QString resource_dir, Hooks hooks);

    // Shows the icon. False, with one log line, when the desktop has no tray
    // to show it in: `host` tells whether a panel's tray (a StatusNotifier
    // host) is on the session bus; off that, only an X11 tray of the old
    // kind can show it. Without either the icon is not even made: Qt would
    // keep that first "no tray" for the whole run, and a panel that starts
    // later would never get the icon. Call again when a host comes.
    bool setup_tray(bool host);

    // "logo.png" of the resource directory, or a drawn blue disc on black.
    static QImage create_tray_image(const QString& resource_dir);

    void on_tray_show();
    void on_tray_stop();
    void on_tray_exit();

    QSystemTrayIcon& icon();
    QMenu& menu() { return menu_; }

private:
    const QString resource_dir_;
    const Hooks hooks_;
    QMenu menu_;
    std::optional<QSystemTrayIcon> icon_;
};

} // namespace korvane
