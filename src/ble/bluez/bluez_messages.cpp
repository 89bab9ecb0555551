/*
 * Builds the Polish sentences about failures, losses and recoveries of BLE scanning over BlueZ,
 * and sorts D-Bus errors into a BleCause. The functions share no state: each result depends on its
 * arguments alone. Text and cause are kept apart: when a running scan is lost, Session pairs a
 * sentence from here with a cause it picks itself, while cause_of() reads the cause out of the
 * error. Adapters come in as D-Bus object paths and pass through adapter_name() before they enter
 * a sentence.
 */
#include "ble/bluez/bluez_messages.h"

#include "ble/ble_limits.h"

#include <QDBusError>

namespace korvane::bluez::messages {

QString no_system_bus(const QString& detail)
{
    return QStringLiteral("Brak połączenia z systemową magistralą D-Bus: %1").arg(detail);
}

QString no_service()
{
    return QStringLiteral("Usługa Bluetooth nie działa (brak org.bluez na systemowej magistrali D-Bus)");
}

QString no_adapter()
{
    return QStringLiteral("Nie znaleziono adaptera Bluetooth");
}

QString powered_off(const QString& adapter)
{
    return QStringLiteral("Adapter Bluetooth %1 jest wyłączony").arg(adapter_name(adapter));
}

QString bluez_error(const QString& method, const QDBusError& error)
{
    const QString name = error.name().isEmpty() ? QStringLiteral("(bez nazwy)") : error.name();
    if (error.message().isEmpty())
        return QStringLiteral("BlueZ odrzucił %1: %2").arg(method, name);
    // All three values go in with one arg() call. Chained calls would search the text already
    // inserted, so a %3 within the error's name would be replaced by the message.
    return QStringLiteral("BlueZ odrzucił %1: %2 (%3)").arg(method, name, error.message());
}

BleCause cause_of(const QDBusError& error)
{
    const QString name = error.name();
    // The bus's own refusal has a type in QtDBus; BlueZ's errors do not, so they are told apart by
    // their full names.
    if (error.type() == QDBusError::AccessDenied || name == QLatin1String("org.bluez.Error.NotAuthorized") ||
        name == QLatin1String("org.bluez.Error.NotPermitted"))
        return BleCause::no_permission;
    // BlueZ answers so while the adapter is off or still powering on.
    if (name == QLatin1String("org.bluez.Error.NotReady"))
        return BleCause::powered_off;
    if (name == QLatin1String("org.bluez.Error.NotSupported"))
        return BleCause::unsupported;
    return BleCause::other;
}

QString unexpected_reply(const QString& method, const QString& signature)
{
    return QStringLiteral("BlueZ odpowiedział na %1 danymi nieoczekiwanego typu (%2)").arg(method, signature);
}

QString lost_service()
{
    return QStringLiteral("Skanowanie BLE przerwane: usługa Bluetooth (org.bluez) zniknęła z magistrali systemowej");
}

QString lost_adapter_removed(const QString& adapter)
{
    return QStringLiteral("Skanowanie BLE przerwane: adapter Bluetooth %1 został odłączony").arg(adapter_name(adapter));
}

QString lost_powered_off(const QString& adapter)
{
    return QStringLiteral("Skanowanie BLE przerwane: adapter Bluetooth %1 został wyłączony").arg(adapter_name(adapter));
}

QString lost_discovery_stopped(const QString& adapter)
{
    return QStringLiteral("Skanowanie BLE przerwane: adapter Bluetooth %1 przestał wyszukiwać urządzenia")
        .arg(adapter_name(adapter));
}

QString restored(const QString& adapter)
{
    return QStringLiteral("Skanowanie BLE wznowione na adapterze %1").arg(adapter_name(adapter));
}

QString moved(const QString& from, const QString& to)
{
    return QStringLiteral("Skanowanie BLE przeniesione z adaptera %1 na adapter %2")
        .arg(adapter_name(from), adapter_name(to));
}

QString ignored(const Rejection& rejection)
{
    QString what;
    // The detail differs by kind: a D-Bus signature for the first three, then the reading in dBm,
    // the name's length in UTF-8 bytes and the address's length in characters. A name or address
    // left out is described by its length, never quoted. A new kind needs its own case, or the
    // sentence is left with a gap.
    switch (rejection.kind) {
    case Rejection::Kind::message:
        what = QStringLiteral("wiadomość BlueZ o nieoczekiwanym typie: %1 (%2)").arg(rejection.source, rejection.detail);
        break;
    case Rejection::Kind::reply:
        what = QStringLiteral("odpowiedź BlueZ o nieoczekiwanym typie: %1 (%2)").arg(rejection.source, rejection.detail);
        break;
    case Rejection::Kind::value:
        what = QStringLiteral("wartość BlueZ o nieoczekiwanym typie: %1 (%2)").arg(rejection.source, rejection.detail);
        break;
    case Rejection::Kind::rssi_range:
        what = QStringLiteral("odczyt RSSI spoza zakresu %1..%2 dBm: %3")
                   .arg(QString::number(min_rssi_dbm), QString::number(max_rssi_dbm), rejection.detail);
        break;
    case Rejection::Kind::long_name:
        what = QStringLiteral("nazwę urządzenia dłuższą niż %1 bajtów (%2 bajtów)")
                   .arg(QString::number(max_name_bytes), rejection.detail);
        break;
    case Rejection::Kind::address:
        what = QStringLiteral("adres urządzenia w nieoczekiwanej postaci (%1 znaków)").arg(rejection.detail);
        break;
    }
    // Session::report() keeps this promise of silence by remembering each kind and source it has
    // printed.
    return QStringLiteral("Pominięto %1; kolejne takie pominę bez komunikatu").arg(what);
}

QString adapter_name(const QString& adapter_path)
{
    const qsizetype slash = adapter_path.lastIndexOf(QLatin1Char('/'));
    // For /org/bluez/hci0 the last slash is at 10, so the text from 11 on is "hci0". Without a
    // slash the path is returned unchanged.
    return slash < 0 ? adapter_path : adapter_path.mid(slash + 1);
}

} // namespace korvane::bluez::messages
