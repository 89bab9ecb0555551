#include "lock/lock_attempt.h"

#include "core/log.h"

#include <algorithm>
#include <cmath>

namespace korvane {

namespace {

// Two answers in a row: one "locked" alone may be a value on its way back.
constexpr int locked_answers_needed = 2;

QString state_word(LockState state)
{
    switch (state) {
    case LockState::locked:
        return QStringLiteral("zablokowany");
    case LockState::unlocked:
        return QStringLiteral("odblokowany");
    case LockState::cannot_tell:
        return QStringLiteral("nie umie powiedzieć");
    case LockState::absent:
        break;
    }
    return QStringLiteral("brak");
}

} // namespace

LockAttempt::LockAttempt(LockPlan plan, Clock& clock, LockTiming timing, LockDone done)
    : clock_(clock), timing_(timing), done_(std::move(done))
{
    plan_.mechanisms = std::move(plan.mechanisms);
    for (auto& source : plan.sources) {
        SourceSlot slot;
        slot.source = std::move(source);
        slots_.push_back(std::move(slot));
    }
}

LockAttempt::~LockAttempt() = default;

void LockAttempt::start()
{
    // A session already locked is left alone: running a locker again may
    // fail ("already locked") or undo nothing but the user's screen.
    begin_round(Phase::check, timing_.check_seconds);
}

void LockAttempt::next_mechanism()
{
    if (next_ >= plan_.mechanisms.size()) {
        conclude();
        return;
    }
    phase_ = Phase::mechanism;
    LockMechanism& mechanism = *plan_.mechanisms[next_++];
    current_ = mechanism.name();
    tried_ << current_;
    mechanism.lock([this](const std::optional<QString>& error) { on_mechanism_done(error); });
}

void LockAttempt::on_mechanism_done(const std::optional<QString>& error)
{
    if (finished_ || phase_ != Phase::mechanism)
        return;
    if (error) {
        log_line(QStringLiteral("[System] Blokada przez %1 nie zadziałała: %2").arg(current_, *error));
        // A failed command may still have locked; one round of questions tells.
        begin_round(Phase::after_failure, timing_.check_seconds);
        return;
    }
    last_accepted_ = current_;
    begin_round(Phase::verify, timing_.verify_seconds);
}

void LockAttempt::begin_round(Phase phase, double bound_seconds)
{
    phase_ = phase;
    for (SourceSlot& slot : slots_) {
        slot.answered = false;
        slot.next_ask.reset();
    }
    bound_ = clock_.sleep(bound_seconds, [this] { on_bound(); });
    if (slots_.empty()) {
        // Nothing can tell: waiting out the bound would only delay the next way.
        end_round();
        next_mechanism();
        return;
    }
    for (size_t i = 0; i < slots_.size(); ++i)
        ask(i);
}

void LockAttempt::ask(size_t index)
{
    SourceSlot& slot = slots_[index];
    slot.next_ask.reset();
    // A question still open from an earlier round counts for this one too.
    if (slot.asking)
        return;
    slot.asking = true;
    // A slow source is heard to the end of a whole verification window.
    const int timeout_ms = static_cast<int>(std::lround(timing_.verify_seconds * 1000));
    slot.source->query(timeout_ms, [this, index](LockState state) { on_answer(index, state); });
}

void LockAttempt::ask_again_later(size_t index)
{
    slots_[index].next_ask = clock_.sleep(timing_.poll_seconds, [this, index] { ask(index); });
}

void LockAttempt::on_answer(size_t index, LockState state)
{
    SourceSlot& slot = slots_[index];
    slot.asking = false;
    if (finished_)
        return;
    slot.last = state;
    slot.locked_in_a_row = state == LockState::locked ? slot.locked_in_a_row + 1 : 0;
    slot.said_unlocked = slot.said_unlocked || state == LockState::unlocked;
    if (const auto confirming = locked_by()) {
        succeed(slots_[*confirming]);
        return;
    }
    if (overtime_ && !awaiting_confirmation()) {
        round_over();
        return;
    }
    if (phase_ == Phase::idle || phase_ == Phase::mechanism)
        return; // between rounds: the next round asks again
    slot.answered = true;
    // A first "locked" is asked again at once, in every round; while a way
    // is verified, every source that is there is asked again and again (one
    // that is not comes back only in the next round).
    if (state == LockState::locked || (phase_ == Phase::verify && state != LockState::absent))
        ask_again_later(index);
    const bool all_answered = std::all_of(slots_.begin(), slots_.end(), [](const SourceSlot& s) { return s.answered; });
    if (!all_answered || awaiting_confirmation())
        return;
    const bool nobody_there = std::all_of(slots_.begin(), slots_.end(), [](const SourceSlot& s) {
        return s.last == LockState::absent;
    });
    // Before a mechanism and after a failed one, one answer each suffices;
    // after an accepted one the sources are watched to the bound, unless
    // none of them exists.
    if (phase_ != Phase::verify || nobody_there) {
        end_round();
        next_mechanism();
    }
}

std::optional<size_t> LockAttempt::locked_by() const
{
    const bool authority_says_unlocked = std::any_of(slots_.begin(), slots_.end(), [](const SourceSlot& s) {
        return s.source->evidence() == Evidence::authority && s.last == LockState::unlocked;
    });
    for (size_t i = 0; i < slots_.size(); ++i) {
        const SourceSlot& slot = slots_[i];
        if (slot.locked_in_a_row < locked_answers_needed)
            continue;
        if (slot.source->evidence() == Evidence::follows_authority && authority_says_unlocked)
            continue;
        return i;
    }
    return std::nullopt;
}

bool LockAttempt::awaiting_confirmation() const
{
    return std::any_of(slots_.begin(), slots_.end(), [](const SourceSlot& s) {
        return s.last == LockState::locked && s.locked_in_a_row < locked_answers_needed;
    });
}

void LockAttempt::on_bound()
{
    if (finished_)
        return;
    // A slow source's "locked" gets the one further answer it needs; its
    // question is bounded, so this overtime is too.
    if (awaiting_confirmation()) {
        overtime_ = true;
        return;
    }
    round_over();
}

void LockAttempt::round_over()
{
    overtime_ = false;
    switch (phase_) {
    case Phase::verify:
        log_line(QStringLiteral("[System] Brak potwierdzenia blokady przez %1 w ciągu %2 s.")
                     .arg(current_, shortest_decimal(timing_.verify_seconds)));
        [[fallthrough]];
    case Phase::check:
    case Phase::after_failure:
        end_round();
        next_mechanism();
        break;
    case Phase::idle:
    case Phase::mechanism:
        break;
    }
}

void LockAttempt::end_round()
{
    phase_ = Phase::idle;
    overtime_ = false;
    bound_.reset();
    for (SourceSlot& slot : slots_) {
        slot.answered = false;
        slot.next_ask.reset();
    }
}

void LockAttempt::conclude()
{
    const bool seen_unlocked = std::any_of(slots_.begin(), slots_.end(), [](const SourceSlot& s) {
        return s.said_unlocked;
    });
    if (seen_unlocked || last_accepted_.isEmpty()) {
        const QString why = seen_unlocked ? QStringLiteral("ekran NIE jest zablokowany")
                                          : QStringLiteral("żaden sposób blokady nie zadziałał");
        log_line(QStringLiteral("[ERROR] Blokada ekranu nie powiodła się: %1 (próbowano: %2; stan: %3).")
                     .arg(why, tried_.join(QStringLiteral(", ")), source_states()));
        finish(LockOutcome::failed);
        return;
    }
    log_line(QStringLiteral("[System] Blokada ekranu (%1) niepotwierdzona: żadne źródło stanu blokady jej nie "
                            "potwierdziło (%2).")
                 .arg(last_accepted_, source_states()));
    finish(LockOutcome::unverifiable);
}

void LockAttempt::succeed(const SourceSlot& confirming)
{
    const QString source = confirming.source->name();
    if (tried_.isEmpty()) {
        log_line(QStringLiteral("[System] Ekran jest już zablokowany (potwierdza %1); blokady nie ponawiam.").arg(source));
    } else if (!last_accepted_.isEmpty()) {
        log_line(QStringLiteral("[System] Wykonano blokadę ekranu (%1), potwierdzoną przez %2.").arg(last_accepted_, source));
    } else {
        // Every way reported a failure, yet the session locked: no way is
        // credited with it.
        log_line(QStringLiteral("[System] Ekran jest zablokowany (potwierdza %1), choć żaden sposób blokady nie "
                                "zgłosił powodzenia (próbowano: %2).")
                     .arg(source, tried_.join(QStringLiteral(", "))));
    }
    finish(LockOutcome::verified);
}

void LockAttempt::finish(LockOutcome outcome)
{
    end_round();
    finished_ = true;
    if (LockDone done = std::move(done_))
        done(outcome);
}

QString LockAttempt::source_states() const
{
    QStringList states;
    for (const SourceSlot& slot : slots_)
        states << QStringLiteral("%1: %2").arg(slot.source->name(), slot.asking && slot.last == LockState::absent
                                                                         ? QStringLiteral("nie odpowiada")
                                                                         : state_word(slot.last));
    return states.isEmpty() ? QStringLiteral("brak źródeł") : states.join(QStringLiteral(", "));
}

} // namespace korvane
