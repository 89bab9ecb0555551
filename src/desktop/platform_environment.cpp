#include "desktop/platform_environment.h"

#include <QAccessible>
#include <QByteArray>
#include <QtGlobal>

#include <utility>

namespace korvane {

void set_platform_defaults()
{
    if (!qEnvironmentVariableIsSet("QT_XCB_NO_MITSHM"))
        qputenv("QT_XCB_NO_MITSHM", QByteArrayLiteral("1"));
}

PlatformOffTheSessionBus::PlatformOffTheSessionBus()
{
    const std::pair<const char*, QByteArray> settings[] = {
        {"QT_NO_XDG_DESKTOP_PORTAL", QByteArrayLiteral("1")},
        {"QT_QPA_PLATFORMTHEME", QByteArrayLiteral("generic")},
    };
    for (const auto& [name, value] : settings) {
        saved_.push_back({name, qEnvironmentVariableIsSet(name), qgetenv(name)});
        qputenv(name, value);
    }
}

PlatformOffTheSessionBus::~PlatformOffTheSessionBus()
{
    for (const Saved& saved : saved_) {
        if (saved.was_set)
            qputenv(saved.name, saved.value);
        else
            qunsetenv(saved.name);
    }
}

void keep_accessibility_off_the_session_bus()
{
    const char* const variable = "AT_SPI_BUS_ADDRESS";
    if (qEnvironmentVariableIsSet(variable))
        return;
    // The bridge reads the variable once, as it is made, and then connects
    // only there; an address of no known kind fails at once.
    qputenv(variable, QByteArrayLiteral("disabled:"));
    // Made at the first question about accessibility.
    QAccessible::isActive();
    // Lock commands started later would inherit it.
    qunsetenv(variable);
}

} // namespace korvane
