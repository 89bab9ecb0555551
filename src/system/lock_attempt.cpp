/*
 * Drives one screen lock attempt as a state machine moved along by callbacks. An optional check
 * round comes first; then each mechanism runs in turn, followed by a round of questions to the
 * lock state sources. A "locked" answer ends the attempt at once, in whatever phase it arrives.
 * Otherwise the round ends by its answers or its time bound and the next mechanism is tried, until
 * none is left and the answers gathered so far decide the outcome.
 */
#include "system/lock_attempt.h"

#include "core/log.h"

#include <algorithm>

namespace korvane {

LockAttempt::LockAttempt(LockPlan plan, Clock& clock, LockTiming timing, bool check_first, LockDone done)
    : clock_(clock), timing_(timing), check_first_(check_first), done_(std::move(done))
{
    // The sources move into slots_, whose size never changes afterwards, so the indexes captured
    // by callbacks stay valid.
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
    if (check_first_)
        begin_round(Phase::check, timing_.check_seconds);
    else
        next_mechanism();
}

void LockAttempt::next_mechanism()
{
    if (next_ >= plan_.mechanisms.size()) {
        // A single "unlocked" from any round outweighs an accepted command: if the first check
        // said "unlocked" and the sources then fell silent, the result is failed, not
        // unverifiable.
        if (seen_unlocked_ || !any_accepted_) {
            const QString why = seen_unlocked_ ? QStringLiteral("ekran NIE jest zablokowany")
                                               : QStringLiteral("żaden sposób blokady nie zadziałał");
            log_line(QStringLiteral("[ERROR] Blokada ekranu nie powiodła się: %1 (próbowano: %2).")
                         .arg(why, tried_.join(QStringLiteral(", "))));
            finish(LockOutcome::failed);
        } else {
            log_line(QStringLiteral("[System] Blokada ekranu (%1) niepotwierdzona: żadne źródło stanu blokady "
                                    "nie odpowiedziało (%2).")
                         .arg(last_accepted_, source_names()));
            finish(LockOutcome::unverifiable);
        }
        return;
    }
    phase_ = Phase::mechanism;
    // next_ advances before the call, so whatever follows this mechanism moves on to the one after
    // it.
    LockMechanism& mechanism = *plan_.mechanisms[next_++];
    tried_ << mechanism.name();
    mechanism.lock([this](const std::optional<QString>& error) { on_mechanism_done(error); });
}

void LockAttempt::on_mechanism_done(const std::optional<QString>& error)
{
    // A "locked" answer to an older question can finish the attempt while the mechanism is still
    // running; its completion then has nothing left to do.
    if (finished_ || phase_ != Phase::mechanism)
        return;
    if (error) {
        log_line(QStringLiteral("[System] Blokada przez %1 nie zadziałała: %2").arg(current_name(), *error));
        // A failed command may still have locked; one round of questions tells.
        begin_round(Phase::after_failure, timing_.check_seconds);
        return;
    }
    any_accepted_ = true;
    last_accepted_ = current_name();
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
    // Without sources no answer would ever close the round. In the verify phase the all-absent
    // test holds for an empty list, so an accepted command ends as unverifiable at once.
    if (slots_.empty()) {
        round_complete();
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
    slot.source->query([this, index](LockState state) { on_answer(index, state); });
}

void LockAttempt::on_answer(size_t index, LockState state)
{
    SourceSlot& slot = slots_[index];
    // Cleared even after the attempt has finished or between rounds; while it is set, ask() sends
    // this source no new question.
    slot.asking = false;
    if (finished_)
        return;
    slot.last = state;
    // Never reset, so it also covers answers that arrive between rounds.
    if (state == LockState::unlocked)
        seen_unlocked_ = true;
    if (state == LockState::locked) {
        // Locked is locked, whichever question brought the answer.
        if (tried_.isEmpty()) {
            log_line(QStringLiteral("[System] Ekran jest już zablokowany (potwierdza %1); blokady nie ponawiam.")
                         .arg(slot.source->name()));
        } else {
            log_line(QStringLiteral("[System] Wykonano blokadę ekranu (%1), potwierdzoną przez %2.")
                         .arg(current_name(), slot.source->name()));
        }
        finish(LockOutcome::verified);
        return;
    }
    if (phase_ == Phase::idle || phase_ == Phase::mechanism)
        return; // between rounds: only a "locked" matters then
    slot.answered = true;
    // The flag stays set between polls, so once all sources have answered, every further answer in
    // a verify round repeats this test.
    if (std::all_of(slots_.begin(), slots_.end(), [](const SourceSlot& s) { return s.answered; })) {
        // True means the phase has moved on or the attempt has ended, so no poll may be scheduled
        // for this round.
        if (round_complete())
            return;
    }
    // Each source is polled at its own pace, counted from its last answer; check and after_failure
    // rounds ask only once.
    if (phase_ == Phase::verify)
        slot.next_ask = clock_.sleep(timing_.poll_seconds, [this, index] { ask(index); });
}

bool LockAttempt::round_complete()
{
    switch (phase_) {
    case Phase::check:
    case Phase::after_failure:
        end_round();
        next_mechanism();
        return true;
    case Phase::verify: {
        // With one source absent and another silent the round goes on, since the silent one may
        // still answer.
        const bool nobody_can_tell = std::all_of(slots_.begin(), slots_.end(), [](const SourceSlot& s) {
            return s.last == LockState::absent;
        });
        if (!nobody_can_tell || seen_unlocked_)
            return false; // keep asking until the bound
        log_line(QStringLiteral("[System] Blokada ekranu (%1) niepotwierdzona: żadne źródło stanu blokady nie "
                                "jest dostępne (%2).")
                     .arg(current_name(), source_names()));
        finish(LockOutcome::unverifiable);
        return true;
    }
    case Phase::idle:
    case Phase::mechanism:
        break;
    }
    return false;
}

void LockAttempt::on_bound()
{
    if (finished_)
        return;
    switch (phase_) {
    case Phase::verify:
        log_line(QStringLiteral("[System] Brak potwierdzenia blokady przez %1 w ciągu %2 s.")
                     .arg(current_name(), shortest_decimal(timing_.verify_seconds)));
        [[fallthrough]];
    case Phase::check:
    case Phase::after_failure:
        // The round is closed before the next mechanism starts, so leftover polls do not run into
        // it.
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
    bound_.reset();
    for (SourceSlot& slot : slots_) {
        slot.answered = false;
        slot.next_ask.reset();
    }
}

void LockAttempt::finish(LockOutcome outcome)
{
    end_round();
    finished_ = true;
    // The callback is moved into a local first, so it does not depend on the member while it runs;
    // the callers return without touching the attempt again.
    if (LockDone done = std::move(done_))
        done(outcome);
}

QString LockAttempt::current_name() const
{
    // Empty while no mechanism has been tried, as during the first check.
    return tried_.isEmpty() ? QString() : tried_.last();
}

QString LockAttempt::source_names() const
{
    QStringList names;
    for (const SourceSlot& slot : slots_)
        names << slot.source->name();
    return names.join(QStringLiteral(", "));
}

} // namespace korvane
