#pragma once

#include "core/clock.h"
#include "lock/lock_chain.h"
#include "lock/session_lock.h"

#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace korvane {

// One lock attempt: asks the sources first and leaves a session that is
// already locked as it is; else tries the plan's mechanisms in order and,
// after each, watches the sources until they show the session locked or the
// bound runs out. Logs each step and reports one outcome. Every step is
// asynchronous; nothing here blocks the thread's loop.
//
// What counts as locked: a source's "locked" read twice in a row (a value
// that flips is not a lock), not outweighed by logind's "unlocked" where the
// source keeps logind informed (see Evidence).
class LockAttempt {
public:
    LockAttempt(LockPlan plan, Clock& clock, LockTiming timing, LockDone done);
    ~LockAttempt();
    LockAttempt(const LockAttempt&) = delete;
    LockAttempt& operator=(const LockAttempt&) = delete;

    void start();
    bool finished() const { return finished_; }

private:
    enum class Phase { idle, check, mechanism, verify, after_failure };

    struct SourceSlot {
        std::unique_ptr<LockStateSource> source;
        bool asking = false;
        bool answered = false; // in the current round
        LockState last = LockState::absent;
        int locked_in_a_row = 0;
        bool said_unlocked = false; // at any time in this attempt
        std::unique_ptr<SleepHandle> next_ask;
    };

    void next_mechanism();
    void on_mechanism_done(const std::optional<QString>& error);
    void begin_round(Phase phase, double bound_seconds);
    void ask(size_t index);
    void ask_again_later(size_t index);
    void on_answer(size_t index, LockState state);
    void on_bound();
    void round_over();
    void end_round();
    void conclude();
    void succeed(const SourceSlot& confirming);
    void finish(LockOutcome outcome);
    std::optional<size_t> locked_by() const;
    bool awaiting_confirmation() const;
    QString source_states() const;

    LockPlan plan_;
    std::vector<SourceSlot> slots_;
    Clock& clock_;
    LockTiming timing_;
    LockDone done_;

    Phase phase_ = Phase::idle;
    size_t next_ = 0; // index of the next mechanism to try
    bool finished_ = false;
    std::unique_ptr<SleepHandle> bound_;
    // The round's bound has passed while a first "locked" waits for the
    // answer that confirms it.
    bool overtime_ = false;
    QStringList tried_;
    QString current_;
    QString last_accepted_; // the last mechanism that reported success
};

} // namespace korvane
