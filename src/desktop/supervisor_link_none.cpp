#include "desktop/display_supervisor.h"

// No display here can go away under a running session: nothing supervises
// the program, and it reports to nobody.

namespace korvane {

std::optional<int> run_display_supervisor(char**)
{
    return std::nullopt;
}

SupervisorLink SupervisorLink::from_environment()
{
    return SupervisorLink(-1, std::nullopt);
}

SupervisorLink::SupervisorLink(SupervisorLink&& other) noexcept
    : fd_(other.fd_), resume_(other.resume_), reported_(other.reported_)
{
    other.fd_ = -1;
}

SupervisorLink::~SupervisorLink() = default;

void SupervisorLink::report_up() {}

void SupervisorLink::report(const ResumeState& state)
{
    reported_ = state;
}

bool SupervisorLink::write_line(const QByteArray&)
{
    return false;
}

} // namespace korvane
