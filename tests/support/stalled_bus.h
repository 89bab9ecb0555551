#pragma once

#include <QSocketNotifier>
#include <QString>

#include <memory>
#include <vector>

namespace korvane::test {

// A session bus that has stopped answering: a Unix socket that takes every
// connection and never says a word, as a dbus-daemon does while it is held
// up. The connections stay open until this object ends.
class StalledBus {
public:
    explicit StalledBus(const QString& path);
    ~StalledBus();
    StalledBus(const StalledBus&) = delete;
    StalledBus& operator=(const StalledBus&) = delete;

    bool listening() const { return listening_ >= 0; }
    QString address() const { return address_; }
    // The connections taken so far.
    int connections() const { return static_cast<int>(peers_.size()); }

private:
    void take_connections();

    int listening_ = -1;
    QString address_;
    std::unique_ptr<QSocketNotifier> notifier_;
    std::vector<int> peers_;
};

} // namespace korvane::test
