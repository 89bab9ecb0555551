#include "desktop/session_bus_probe.h"

namespace korvane {

// Qt on Windows asks no session bus while it starts.
bool session_bus_answers(const QString&, int)
{
    return true;
}

} // namespace korvane
