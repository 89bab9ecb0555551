/*
 * Refuses the switch for on and off alike: prints an error, changes nothing and returns status 1.
 */
#include "desktop/autostart_switch.h"

#include "core/console.h"

namespace korvane {

int switch_autostart(bool, bool, const QString&)
{
    print_error(QStringLiteral("Błąd: --autostart działa tylko na pulpitach zgodnych z XDG (Linux); tutaj dodaj "
                               "Korvane do programów uruchamianych po zalogowaniu w ustawieniach systemu.\n"));
    return 1;
}

} // namespace korvane
