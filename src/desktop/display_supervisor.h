#pragma once

#include "desktop/supervised_state.h"

#include <optional>

namespace korvane {

// When the display goes away while the session goes on (KWin restarts after
// a crash, an X server is started again), Qt ends the program: protection
// would be gone without a word. Where that can happen, the program therefore
// runs as a small parent without Qt's window system, and the copy that does
// the work as its child. The parent passes signals on, mirrors the child's
// end, and when the child ended unexpectedly while the session goes on
// (no request to end reached the parent), starts it again once a display
// answers, in the state it last reported, a bounded number of times.
//
// In the parent: its exit status, once it is done. Nothing in the child, or
// where the program is not supervised (an OS without such displays, a
// platform without a display such as offscreen, or a child that could not
// be started: the program then runs here, as it did before).
std::optional<int> run_display_supervisor(char** argv);

// The child's side: what it reports to the parent. Inert without one.
class SupervisorLink {
public:
    // Takes the parent's pipe from the environment and removes it from there,
    // so that lock commands started later inherit neither.
    static SupervisorLink from_environment();
    SupervisorLink(const SupervisorLink&) = delete;
    SupervisorLink& operator=(const SupervisorLink&) = delete;
    SupervisorLink(SupervisorLink&& other) noexcept;
    SupervisorLink& operator=(SupervisorLink&&) = delete;
    ~SupervisorLink();

    // The state to resume when this copy was started after one that the
    // display took down; taken from the environment once.
    std::optional<ResumeState> resume() const { return resume_; }

    // The window and the tray are placed: from now on an unexpected end is
    // the display's doing, not a failed start.
    void report_up();
    // Written only when it differs from the last report.
    void report(const ResumeState& state);

private:
    SupervisorLink(int fd, std::optional<ResumeState> resume) : fd_(fd), resume_(resume) {}
    bool write_line(const QByteArray& line);

    int fd_ = -1;
    std::optional<ResumeState> resume_;
    std::optional<ResumeState> reported_;
};

} // namespace korvane
