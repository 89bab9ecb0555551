#include "desktop/session_bus_gate.h"

namespace korvane {

// Windows has no session bus of its own; one is used only where the user
// names it.
QString session_bus_address()
{
    return qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS");
}

} // namespace korvane
