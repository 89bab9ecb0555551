/*
 * Maps a failure cause to a fixed Polish line for the user, keeping no state.
 */
#include "ui/ble_error_text.h"

namespace korvane {

QString ble_error_text(BleCause cause)
{
    // There is no default label, so a compiler that checks enum switches can point out an
    // enumerator without a case. `other` leaves the switch and shares the general text below with
    // values that match no case.
    switch (cause) {
    case BleCause::unavailable: return QStringLiteral("Ta wersja nie obsługuje BLE");
    case BleCause::unsupported: return QStringLiteral("System nie obsługuje BLE");
    case BleCause::no_system_bus: return QStringLiteral("Brak dostępu do D-Bus — uruchom dbus");
    case BleCause::no_service: return QStringLiteral("Usługa Bluetooth nie działa — uruchom ją");
    case BleCause::no_adapter: return QStringLiteral("Brak adaptera Bluetooth — podłącz go");
    case BleCause::powered_off: return QStringLiteral("Bluetooth wyłączony — włącz adapter");
    case BleCause::no_permission: return QStringLiteral("Brak uprawnień do Bluetooth");
    case BleCause::location_off: return QStringLiteral("Włącz usługi lokalizacji");
    case BleCause::interrupted: return QStringLiteral("Skanowanie BLE przerwane");
    case BleCause::other: break;
    }
    return QStringLiteral("Błąd skanera BLE");
}

} // namespace korvane
