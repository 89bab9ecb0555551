/*
 * Keeps for each id a listener, an optional list of names, a started flag and the completions of
 * starts still pending. wait() queues a completion without touching the flag; settle_waiting()
 * later gives all waiting users one outcome and hands their completions back. No completion is
 * called here, that is left to the caller. The names only feed wanted_names(): deliver() does not
 * filter by them.
 */
#include "ble/session_users.h"

#include <QVarLengthArray>

#include <utility>

namespace korvane {

SessionUsers::Id SessionUsers::add(Listener listener, std::optional<QStringList> names)
{
    // Ids count up from 1 and are not reused after remove(), so a stale id finds no user.
    const Id id = ++last_;
    User& user = users_[id];
    // An empty listener leaves the pointer null, which deliver() tests before calling.
    if (listener)
        user.listener = std::make_shared<const Listener>(std::move(listener));
    user.names = std::move(names);
    return id;
}

std::optional<QStringList> SessionUsers::wanted_names() const
{
    QStringList wanted;
    for (const auto& [id, user] : users_) {
        // Idle users do not count. With none started or waiting the result is an empty list, which
        // differs from unset (every device).
        if (!user.started && user.waiting.empty())
            continue;
        if (!user.names)
            return std::nullopt;
        for (const QString& name : *user.names)
            if (!wanted.contains(name))
                wanted << name;
    }
    return wanted;
}

bool SessionUsers::remove(Id id)
{
    return users_.erase(id) != 0;
}

bool SessionUsers::contains(Id id) const
{
    return users_.find(id) != users_.end();
}

bool SessionUsers::is_started(Id id) const
{
    const auto it = users_.find(id);
    return it != users_.end() && it->second.started;
}

void SessionUsers::set_started(Id id, bool started)
{
    const auto it = users_.find(id);
    if (it != users_.end())
        it->second.started = started;
}

bool SessionUsers::any_started() const
{
    for (const auto& [id, user] : users_)
        if (user.started)
            return true;
    return false;
}

void SessionUsers::wait(Id id, BleCompletion done)
{
    const auto it = users_.find(id);
    if (it != users_.end())
        it->second.waiting.push_back(std::move(done));
}

std::vector<BleCompletion> SessionUsers::take_waiting(Id id)
{
    const auto it = users_.find(id);
    if (it == users_.end())
        return {};
    return std::exchange(it->second.waiting, {});
}

bool SessionUsers::any_waiting() const
{
    for (const auto& [id, user] : users_)
        if (!user.waiting.empty())
            return true;
    return false;
}

std::vector<BleCompletion> SessionUsers::settle_waiting(bool started)
{
    std::vector<BleCompletion> settled;
    for (auto& [id, user] : users_) {
        // Users with no pending start keep their flag, so settling with false does not stop those
        // already started.
        if (user.waiting.empty())
            continue;
        for (auto& done : user.waiting)
            settled.push_back(std::move(done));
        user.waiting.clear();
        user.started = started;
    }
    return settled;
}

void SessionUsers::deliver(const QString& device, const Advertisement& advertisement)
{
    // A listener may stop users, its own included, so the ones to call are
    // fixed first and looked up again before each call.
    QVarLengthArray<Id, 8> receivers;
    for (const auto& [id, user] : users_)
        if (user.started)
            receivers.append(id);
    // A user started by a listener during this loop is not in the list and receives from the next
    // advertisement on.
    for (const Id id : receivers) {
        const auto it = users_.find(id);
        if (it == users_.end() || !it->second.started || !it->second.listener)
            continue;
        const std::shared_ptr<const Listener> listener = it->second.listener;
        (*listener)(device, advertisement);
    }
}

} // namespace korvane
