#pragma once

#include <QDBusConnection>
#include <QProcess>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>
#include <optional>

namespace korvane::test {

// A desktop for the program under test, made of parts that the test owns:
// an X server (Xvfb), a private session bus, and on it a status-notifier
// watcher (python3-dbusmock) so that Qt shows its tray icon there. Every
// process started here ends with this object.
class DesktopSession {
public:
    DesktopSession();
    ~DesktopSession();
    DesktopSession(const DesktopSession&) = delete;
    DesktopSession& operator=(const DesktopSession&) = delete;

    // Without `with_tray`, the tray's watcher is left for start_tray() to
    // start later, as a panel that comes after the program.
    bool start(bool with_tray = true);
    bool start_tray() { return start_watcher(); }
    QString error() const { return error_; }

    QString display() const { return display_; }
    QString session_bus_address() const { return session_address_; }
    QDBusConnection session_bus() const { return session_bus_; }
    // The X server, the session bus and the tray watcher, for a test that
    // ends them from outside all at once.
    QList<qint64> process_ids() const;

    // Ends the X server at once, as a crash does, and starts another on the
    // same display; whether it listens again.
    void kill_x_server();
    bool start_x_server_again();

    // The bus names that registered a tray item with the watcher.
    QStringList registered_tray_items();
    // Activates a registered tray item, as a click on the icon does.
    bool activate_tray_item(const QString& service);
    // Chooses the item of that label in a registered tray item's menu, as a
    // click in the panel's menu does (com.canonical.dbusmenu); whether the
    // menu showed such an item, visible, and took the click.
    bool choose_tray_menu_item(const QString& service, const QString& label);

    // Runs xdotool with `arguments`; its standard output, trimmed, or
    // nothing when it failed.
    std::optional<QString> xdotool(const QStringList& arguments);
    // The visible top-level window with exactly this title, or 0.
    qulonglong visible_window(const QString& title);
    // Asks a window to close, as a window manager's close button does.
    bool close_window(qulonglong window);
    // Asks a window to close, and whether the window then asked the window
    // manager to minimise it (ICCCM's WM_CHANGE_STATE to IconicState).
    bool close_window_sees_it_minimised(qulonglong window);
    // A digest of the pixels that a window shows in `region` (window
    // coordinates), or nothing when they could not be read.
    QByteArray region_digest(qulonglong window, const QRect& region);

private:
    // Runs a python3-xlib script on this desktop; its standard output, or
    // nothing when it failed.
    std::optional<QByteArray> python_xlib(const QString& script, const QStringList& arguments);
    bool start_x_server();
    bool start_session_bus();
    bool start_watcher();

    QTemporaryDir dir_;
    QProcess x_server_;
    QProcess session_daemon_;
    QProcess watcher_;
    QString display_;
    QString session_address_;
    QDBusConnection session_bus_;
    QString error_;
};

} // namespace korvane::test
