// Renders the main window, once with a BLE error, and the calibration window to PNG files, for the
// documentation. Usage: take_screenshots OUTPUT_DIR (scripts/screenshots.sh
// runs it under Xvfb).
#include "settings/settings.h"
#include "ui/calibration_window.h"
#include "ui/proximity_gui.h"

#include <QApplication>
#include <QDir>
#include <QPushButton>
#include <QTest>

#include <cstdio>

using namespace korvane;

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: take_screenshots OUTPUT_DIR\n");
        return 2;
    }
    const QDir out(QString::fromLocal8Bit(argv[1]));

    auto* window = new ProximityGUI([](const QStringList&, int, double) {}, [] {}, [] {}, [](const QString&) {},
                                    QStringLiteral(KORVANE_ASSETS_DIR));
    window->apply_settings({QStringLiteral("Mi Smart Band 7"), -72.0, 3.0});
    window->move(100, 50);
    window->show();
    QTest::qWait(300);
    if (!window->grab().save(out.filePath(QStringLiteral("main_window.png"))))
        return 1;

    // Protection started on a computer without the Bluetooth service: the
    // short cause in the status card.
    window->toggle_protection();
    window->show_scanner_error(
        {QStringLiteral("Usługa Bluetooth nie działa (brak org.bluez na systemowej magistrali D-Bus)"), BleCause::no_service});
    QTest::qWait(300);
    if (!window->grab().save(out.filePath(QStringLiteral("main_window_ble_error.png"))))
        return 1;
    window->toggle_protection();

    QTest::mouseClick(window->btn_calibrate(), Qt::LeftButton);
    QTest::qWait(300);
    CalibrationWindow* calibration = window->calib_window();
    if (!calibration || !calibration->grab().save(out.filePath(QStringLiteral("calibration_window.png"))))
        return 1;
    delete window;
    return 0;
}
