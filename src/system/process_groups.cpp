/*
 * Keeps the leaders' ids and a closed flag under one mutex. The flag is never cleared, so refusal
 * is final.
 */
#include "system/process_groups.h"

#include "system/process_group.h"

#include <utility>

namespace korvane {

bool ProcessGroups::add(qint64 leader)
{
    QMutexLocker lock(&mutex_);
    if (closed_)
        return false;
    leaders_.insert(leader);
    return true;
}

void ProcessGroups::remove(qint64 leader)
{
    QMutexLocker lock(&mutex_);
    leaders_.remove(leader);
}

void ProcessGroups::terminate_all()
{
    // Held through the kills, so a concurrent add() either comes before them and is killed too, or
    // sees the flag.
    QMutexLocker lock(&mutex_);
    closed_ = true;
    for (const qint64 leader : std::as_const(leaders_))
        kill_process_group(leader);
}

bool ProcessGroups::closed() const
{
    QMutexLocker lock(&mutex_);
    return closed_;
}

} // namespace korvane
