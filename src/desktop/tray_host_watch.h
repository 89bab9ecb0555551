#pragma once

#include <QDBusConnection>
#include <QObject>

#include <functional>
#include <optional>

class QDBusMessage;
class QDBusServiceWatcher;

namespace korvane {

// Follows whether a panel's tray (a StatusNotifier host) is on the session
// bus: a panel or a shell extension often starts after the program, and
// goes and comes back when it restarts. Qt decides once whether it has a
// tray; this watch lets the program decide again.
class TrayHostWatch final : public QObject {
    Q_OBJECT

public:
    static inline const QString watcher_service = QStringLiteral("org.kde.StatusNotifierWatcher");
    static inline const QString watcher_path = QStringLiteral("/StatusNotifierWatcher");

    // `changed` is called with the first answer, then at each change.
    TrayHostWatch(QDBusConnection bus, std::function<void(bool host)> changed, QObject* parent = nullptr);

    // The latest answer; nothing until the first one.
    std::optional<bool> host() const { return host_; }

private slots:
    void on_host_registered();
    void on_host_unregistered();

private:
    void ask();
    void take(bool host);

    QDBusConnection bus_;
    std::function<void(bool)> changed_;
    QDBusServiceWatcher* service_watcher_ = nullptr;
    std::optional<bool> host_;
    // Answers to earlier questions that come after a later one are stale.
    quint64 asked_ = 0;
};

} // namespace korvane
