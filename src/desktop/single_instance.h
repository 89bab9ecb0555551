#pragma once

#include "desktop/show_request_channel.h"

#include <QLockFile>
#include <QObject>
#include <QString>

#include <functional>

namespace korvane {

// Keeps one copy of the program per user: two copies would both watch and
// lock, and overwrite each other's settings. The first copy holds a lock
// file and listens on a local socket beside it; a later copy asks it to show
// its window and ends.
class SingleInstance final : public QObject {
public:
    // Any program of the user can connect to the socket: a peer is held at
    // most this long, read to at most this many bytes, and only this many at
    // a time, so that none can fill the memory or use up the descriptors.
    static constexpr int peer_timeout_ms = 2000;
    static constexpr qint64 max_request_bytes = 256;
    static constexpr int max_peers = 8;

    // `directory` is private to the user (see default_directory).
    explicit SingleInstance(QString directory);

    // True for the first copy, which from now on calls `on_show` whenever a
    // later copy starts, with the later copy's activation token (empty when
    // it had none). False for a later copy, after it has asked the first one
    // to show its window, passing on its own XDG_ACTIVATION_TOKEN (or given
    // up on reaching it). A lock file whose owner cannot be confirmed is
    // taken over.
    bool claim(ShowCallback on_show);

    // The directory for the lock and the socket: XDG_RUNTIME_DIR when it is
    // a directory of this user that nobody else can enter, else
    // korvane-<uid> in the temporary directory, created so. Empty, after a
    // log line, when neither is private: a directory that someone else can
    // reach or replace would let two copies run.
    static QString default_directory();

private:
    bool ask_running_copy_to_show();
    // Removes what stands under the lock's name when no running copy can
    // own it, so that the lock can be taken.
    void remove_abandoned_lock();

    const QString directory_;
    const QString lock_path_;
    QLockFile lock_;
};

} // namespace korvane
