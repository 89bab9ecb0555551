#pragma once

#include "core/clock.h"
#include "system/lock_chain.h"
#include "system/session_lock.h"

#include <QStringList>

#include <functional>
#include <memory>
#include <vector>

namespace korvane {

// One lock attempt: tries the plan's mechanisms in order and, after each,
// watches the sources until one shows the session locked or the bound runs
// out. Logs each step and reports one outcome. Every step is asynchronous;
// nothing here blocks the thread's loop.
class LockAttempt {
public:
    // With `check_first`, the sources are asked once before any mechanism,
    // and a session that is already locked is left as it is.
    LockAttempt(LockPlan plan, Clock& clock, LockTiming timing, bool check_first, LockDone done);
    ~LockAttempt();
    LockAttempt(const LockAttempt&) = delete;
    LockAttempt& operator=(const LockAttempt&) = delete;

    void start();
    bool finished() const { return finished_; }

private:
    enum class Phase { idle, check, mechanism, verify, after_failure };

    void next_mechanism();
    void on_mechanism_done(const std::optional<QString>& error);
    void begin_round(Phase phase, double bound_seconds);
    void ask(size_t index);
    void on_answer(size_t index, LockState state);
    bool round_complete();
    void on_bound();
    void end_round();
    void finish(LockOutcome outcome);
    QString current_name() const;
    QString source_names() const;

    struct SourceSlot {
        std::unique_ptr<LockStateSource> source;
        bool asking = false;
        bool answered = false; // in the current round
        LockState last = LockState::silent;
        std::unique_ptr<SleepHandle> next_ask;
    };

    LockPlan plan_;
    std::vector<SourceSlot> slots_;
    Clock& clock_;
    LockTiming timing_;
    bool check_first_;
    LockDone done_;

    Phase phase_ = Phase::idle;
    size_t next_ = 0;          // index of the next mechanism to try
    bool any_accepted_ = false; // some mechanism reported success
    bool seen_unlocked_ = false; // some source said "unlocked"
    bool finished_ = false;
    std::unique_ptr<SleepHandle> bound_;
    QStringList tried_;
    QString last_accepted_;
};

} // namespace korvane
