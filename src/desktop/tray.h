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
// hidden: show the window, stop protection, quit, and while protection runs
// pause it for a while and resume it. Its menu runs on the GUI thread, as
// the window does, and its items call their hooks at once.
class Tray final : public QObject {
public:
    struct Hooks {
        std::function<void()> show; // brings the window back
        std::function<void()> stop; // stops protection, as the window's own stop does
        std::function<void()> quit; // ends protection, the worker loop and the window
    };

    struct PauseHooks {
        // pauses protection for the seconds given, or until resumed when unset
        std::function<void(std::optional<double> seconds)> pause;
        std::function<void()> resume;
    };

    // The icon itself is made at its first use, not here: making it asks the
    // session bus whether the desktop has a tray (Qt's D-Bus tray), and waits
    // for the answer.
    Tray(QString resource_dir, Hooks hooks, PauseHooks pause_hooks = {});

    // What the menu offers and the tooltip says follow protection: the
    // pause items while it runs (greyed out unless `pause_allowed`, as
    // during a calibration), the resume item and `pause_text` (until when)
    // while it is paused.
    void show_protection(bool running, const std::optional<QString>& pause_text, bool pause_allowed = true);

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
    const PauseHooks pause_hooks_;
    QMenu menu_;
    QList<QAction*> pause_items_;
    QAction* resume_item_ = nullptr;
    QString tool_tip_;
    std::optional<QSystemTrayIcon> icon_;
};

} // namespace korvane
