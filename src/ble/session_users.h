#pragma once

#include "ble/ble_scanner.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace korvane {

// The users of a backend's session: every continuous scan and every
// discovery is one. A user receives advertisements from its start until its
// stop; a start may wait for the session, and then holds its completions
// here until the session settles it.
//
// Used on the session's thread only.
class SessionUsers {
public:
    using Id = int;
    // Receives the device's identity in the session with each advertisement.
    using Listener = std::function<void(const QString& device, const Advertisement& advertisement)>;

    // `names`: the devices the user is after, by name; unset for every device.
    Id add(Listener listener, std::optional<QStringList> names = std::nullopt);
    // Whether the user was there.
    bool remove(Id id);
    bool contains(Id id) const;

    bool is_started(Id id) const;
    void set_started(Id id, bool started);
    bool any_started() const;

    // A start that waits for the session to settle it.
    void wait(Id id, BleCompletion done);
    // The user's waiting starts, which it no longer waits for.
    std::vector<BleCompletion> take_waiting(Id id);
    bool any_waiting() const;
    // The names that the started and waiting users are after, together;
    // unset when one of them is after every device.
    std::optional<QStringList> wanted_names() const;
    // Settles every waiting start: those users are started or not, and
    // their completions are returned to be called.
    std::vector<BleCompletion> settle_waiting(bool started);

    // Calls the listener of each started user. A listener may stop or
    // remove users, its own included.
    void deliver(const QString& device, const Advertisement& advertisement);

private:
    struct User {
        // Shared, so that a listener that removes its own user runs to its end.
        std::shared_ptr<const Listener> listener;
        std::vector<BleCompletion> waiting; // non-empty while its start is pending
        bool started = false;               // started and not stopped
        std::optional<QStringList> names;   // unset: every device
    };

    std::map<Id, User> users_;
    Id last_ = 0;
};

} // namespace korvane
