#pragma once

#include <functional>

namespace korvane {

// How a lock ended: the session is known to be locked; known not to be (or
// no way to lock worked); or a lock was asked for but nothing confirmed it.
// Only `verified` is a lock.
enum class LockOutcome { verified, failed, unverifiable };

using LockDone = std::function<void(LockOutcome outcome)>;

// Locks the workstation and finds out whether that worked. Everything runs
// asynchronously on the thread that asks (the worker loop), so monitoring
// goes on while a lock is under way.
class SessionLock {
public:
    enum class Request { started, merged };

    virtual ~SessionLock() = default;

    // Starts a lock attempt; `done` is called once, now or on a later turn of
    // this thread's loop. While an attempt is under way a new request starts
    // nothing: it joins that attempt, `merged` is returned and `done` is
    // dropped, so the one outcome is reported once.
    virtual Request lock(LockDone done) = 0;

    // Does now, on the thread that will lock, the slow part of a first
    // lock: connecting to the buses it uses. A lock then starts its first
    // mechanism without waiting for a connection.
    virtual void prepare() {}
};

} // namespace korvane
