#include "ble/bluez/bluez_messages.h"
#include "ble/qt/qt_ble_scanner.h"
#include "ble/unavailable/unavailable_ble_scanner.h"
#include "support/gui_fixture.h"
#include "ui/ble_error_text.h"

#include <QDBusError>
#include <QDBusMessage>
#include <QFontInfo>
#include <QFontMetrics>
#include <QLabel>
#include <QLayout>
#include <QMetaEnum>
#include <QTest>

using namespace korvane;
using korvane::test::GuiFixture;

namespace messages = korvane::bluez::messages;
using Agent = QBluetoothDeviceDiscoveryAgent;

namespace {

// What the system bus says when there is none, as the window first met it.
const QString no_socket = QStringLiteral("Failed to connect to socket /run/dbus/system_bus_socket: No such file or directory");
const QString hci0 = QStringLiteral("/org/bluez/hci0");

} // namespace

// Every failure a backend can report, shown in the live status label of a
// real main window: the short text must fit the status card on one line.
class TestBleErrorText : public QObject {
    Q_OBJECT

private slots:
    void every_backend_failure_fits_the_card_data();
    void every_backend_failure_fits_the_card();
};

void TestBleErrorText::every_backend_failure_fits_the_card_data()
{
    QTest::addColumn<BleError>("error");

    // BlueZ: a failed start or discovery. The causes are those the session
    // gives each failure (test_bluez_backend checks them).
    QTest::newRow("bluez: no system bus") << BleError(messages::no_system_bus(no_socket), BleCause::no_system_bus);
    QTest::newRow("bluez: no signals") << BleError(
        messages::no_system_bus(QStringLiteral("nie można subskrybować sygnałów BlueZ")), BleCause::no_system_bus);
    QTest::newRow("bluez: no service") << BleError(messages::no_service(), BleCause::no_service);
    QTest::newRow("bluez: no adapter") << BleError(messages::no_adapter(), BleCause::no_adapter);
    QTest::newRow("bluez: powered off") << BleError(messages::powered_off(hci0), BleCause::powered_off);
    QTest::newRow("bluez: unexpected reply") << BleError(
        messages::unexpected_reply(QStringLiteral("GetManagedObjects"), QStringLiteral("a{oa{sa{sv}}}s")),
        BleCause::other);
    for (const char* name : {"org.bluez.Error.NotReady", "org.bluez.Error.NotAuthorized", "org.bluez.Error.NotSupported",
                             "org.bluez.Error.Failed", "org.freedesktop.DBus.Error.AccessDenied",
                             "org.freedesktop.DBus.Error.NoReply"}) {
        const QDBusError refusal(QDBusMessage::createError(QString::fromLatin1(name), QStringLiteral("Operation could not be completed in time")));
        QTest::addRow("bluez: refused, %s", name)
            << BleError(messages::bluez_error(QStringLiteral("SetDiscoveryFilter"), refusal), messages::cause_of(refusal));
    }
    // BlueZ: scanning lost while protection runs.
    QTest::newRow("bluez: service gone") << BleError(messages::lost_service(), BleCause::no_service);
    QTest::newRow("bluez: adapter removed") << BleError(messages::lost_adapter_removed(hci0), BleCause::no_adapter);
    QTest::newRow("bluez: adapter switched off") << BleError(messages::lost_powered_off(hci0), BleCause::powered_off);
    QTest::newRow("bluez: discovery stopped") << BleError(messages::lost_discovery_stopped(hci0), BleCause::interrupted);

    // Qt Bluetooth: every error of the agent, at a start and as a loss.
    const QMetaEnum errors = QMetaEnum::fromType<Agent::Error>();
    for (int i = 0; i < errors.keyCount(); ++i) {
        const auto error = Agent::Error(errors.value(i));
        if (error == Agent::NoError)
            continue;
        const QString text = qtble::Session::message_for(error, QStringLiteral("org.bluez.Error.NotReady: Resource Not Ready"));
        QTest::addRow("qt: %s", errors.key(i)) << BleError(text, qtble::Session::cause_for(error));
        QTest::addRow("qt: lost, %s", errors.key(i))
            << BleError(QStringLiteral("Skanowanie BLE przerwane: %1").arg(text), qtble::Session::cause_for(error));
    }
    QTest::newRow("qt: search ended") << BleError(
        QStringLiteral("Skanowanie BLE przerwane: wyszukiwanie urządzeń Bluetooth zakończyło się"), BleCause::interrupted);
    QTest::newRow("qt: still lost") << BleError(QStringLiteral("Skanowanie Bluetooth nie działa"), BleCause::interrupted);

    // A build without Bluetooth LE.
    QTest::newRow("unavailable") << UnavailableBleScanner::error();
}

void TestBleErrorText::every_backend_failure_fits_the_card()
{
    QFETCH(BleError, error);
    QVERIFY(error);

    for (const bool active : {true, false}) {
        GuiFixture f;
        f.type_device(QStringLiteral("Watch"));
        if (active) {
            f.window->toggle_protection();
            f.window->show_scanner_error(error);
        } else {
            f.window->show_scan_failure(error);
        }
        QLabel* label = f.window->lbl_live_rssi();
        QWidget* card = label->parentWidget();
        card->layout()->activate();

        QCOMPARE(label->text(), QStringLiteral("⚠  %1").arg(ble_error_text(error.cause())));
        QCOMPARE(label->toolTip(), *error);
        // One line, drawn whole: no wrapping, and the text is no wider than
        // the room the card gives it, nor than the label it got.
        QVERIFY(!label->wordWrap());
        QVERIFY(!label->text().contains(QLatin1Char('\n')));
        const int needed = QFontMetrics(label->font()).horizontalAdvance(label->text());
        const int room = card->layout()->contentsRect().width();
        QVERIFY2(needed <= room, qPrintable(QStringLiteral("\"%1\" needs %2 px of %3 in %4 %5 px bold")
                                                .arg(label->text())
                                                .arg(needed)
                                                .arg(room)
                                                .arg(QFontInfo(label->font()).family())
                                                .arg(label->font().pixelSize())));
        QVERIFY(label->sizeHint().width() <= room);
        QVERIFY(label->contentsRect().width() >= needed);
    }
}

QTEST_MAIN(TestBleErrorText)
#include "test_ble_error_text.moc"
