#pragma once

#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace korvane {

// What a source of the session's lock state says.
enum class LockState {
    locked,
    unlocked,
    // The source is there, but its answer says nothing: an error, an answer
    // of the wrong type, or none in time. Never taken for "no source".
    cannot_tell,
    absent, // nothing to ask: no such service, session or program
};

// How far a source's "locked" is believed.
enum class Evidence {
    // logind's LockedHint of the program's own session: where it can be read,
    // its "unlocked" outweighs the lockers that keep it up to date.
    authority,
    // A locker that keeps LockedHint in step with its shield (GNOME, KDE):
    // its "locked" beside the authority's "unlocked" is a shield that does
    // not lock (GNOME's is up when the screen is only blanked).
    follows_authority,
    // A locker that does not tell logind (xscreensaver, MATE, Cinnamon,
    // Xfce): believed on its own answer.
    own_word,
};

// One place that knows whether the session is locked (logind's LockedHint,
// a screensaver's GetActive, the session flags of Windows...).
class LockStateSource {
public:
    virtual ~LockStateSource() = default;
    virtual QString name() const = 0;
    virtual Evidence evidence() const { return Evidence::own_word; }
    // Asks once, waiting for the answer at most `timeout_ms`. `answer` is
    // called once, on a later turn of this thread's loop, unless the source
    // is destroyed first.
    virtual void query(int timeout_ms, std::function<void(LockState state)> answer) = 0;
};

using MechanismDone = std::function<void(const std::optional<QString>& error)>;

// One way to ask for the lock (a command, a D-Bus call, a system call).
class LockMechanism {
public:
    virtual ~LockMechanism() = default;
    virtual QString name() const = 0;
    // Asks for the lock. `done` is called once, on a later turn of this
    // thread's loop, with nothing when the request was accepted or with the
    // reason it failed, unless the mechanism is destroyed first.
    virtual void lock(MechanismDone done) = 0;
};

// The ways to lock, tried in order until one is verified, and the sources
// that verify them. Made afresh for every attempt.
struct LockPlan {
    std::vector<std::unique_ptr<LockMechanism>> mechanisms;
    std::vector<std::unique_ptr<LockStateSource>> sources;
};

struct LockTiming {
    // How long a mechanism that reported success may take until a source
    // shows the session locked. GNOME's shield takes about a second. A
    // question may take as long: an answer late in the window still counts.
    double verify_seconds = 3.0;
    // How often each source is asked again meanwhile.
    double poll_seconds = 0.1;
    // The bound of a single round of questions: before the first mechanism,
    // and after a mechanism that failed.
    double check_seconds = 0.5;
};

} // namespace korvane
