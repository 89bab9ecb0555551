#pragma once

#include <QMutex>
#include <QSet>

namespace korvane {

// The process groups of the commands that are still running, so that
// quitting can end them. Thread-safe: commands run on the worker loop while
// quitting happens on the GUI thread.
class ProcessGroups {
public:
    // Records the group of a command that has started. Returns false once
    // the groups are closed: the caller then ends the group itself.
    bool add(qint64 leader);
    // Forgets a group whose command has ended.
    void remove(qint64 leader);
    // Kills every recorded group, and refuses new ones from now on.
    void terminate_all();
    bool closed() const;

private:
    mutable QMutex mutex_;
    QSet<qint64> leaders_;
    bool closed_ = false;
};

} // namespace korvane
