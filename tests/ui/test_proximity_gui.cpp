// The main window, driven through its real widgets: the device list and
// discovery, the sliders, the protection button and the status line with
// each message of the controller. One program on purpose: every case needs
// the same QApplication, fixture and theme, and a split by widget would
// repeat them.
#include "support/gui_fixture.h"
#include "support/captured_stdout.h"
#include "support/patience.h"
#include "ui/distance_slider.h"
#include "ui/theme.h"
#include "ui_helpers.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>
#include <QMenu>
#include <QTest>

using namespace korvane;
using korvane::test::CapturedStdout;
using korvane::test::GuiFixture;
using korvane::test::near_colour;
using korvane::test::patience_ms;
using korvane::test::render;

namespace {

// Labels draw their text in the palette's WindowText colour, so this gives the colour set for the
// text without rendering it.
QColor text_colour(const QWidget* widget)
{
    return widget->palette().color(QPalette::WindowText);
}

// The button's fill, sampled inside its rounded corner's reach.
QColor fill_of(QPushButton* button)
{
    // Taken from the rendered picture, so it tests the colour really painted. Half the height
    // keeps the point clear of the corners.
    return render(*button).pixelColor(20, button->height() / 2);
}

// The status line before any start. It differs from the text after a stop, so a case can tell that
// protection was never on.
const QString waiting = QStringLiteral("●  Oczekuje na start");
// Shown from a successful start until the first reading or error replaces it.
const QString starting = QStringLiteral("⏳  Uruchamianie…");
const QString stopped = QStringLiteral("●  Zatrzymano");
// The toggle's two captions. Cases check them beside is_active(), since the button and the state
// have to agree.
const QString start_face = QStringLiteral("🛡  Aktywuj Ochronę");
const QString stop_face = QStringLiteral("⏹  Zatrzymaj Ochronę");
const QString locked_text = QStringLiteral("🔴  ZABLOKOWANE!  (Czekam na sygnał)");

} // namespace

// Each slot builds a fresh GuiFixture, whose callbacks record what the window asks for: starts,
// stops, scans and calibrations. A case acts on the widgets or sends a controller message, then
// compares both the widgets and these records. A slot ending in _data fills the rows for the slot
// of the same name.
class TestProximityGui : public QObject {
    Q_OBJECT

private slots:
    void built_with_defaults();
    void start_refused_without_usable_name_data();
    void start_refused_without_usable_name();
    void start_takes_any_name_but_the_placeholders_data();
    void start_takes_any_name_but_the_placeholders();
    void start_and_stop();
    void start_hands_over_slider_values();
    void failing_start_keeps_stop_face();
    void device_list_refresh_data();
    void device_list_refresh();
    void scan_button_faces();
    void typed_name_leaves_the_list_alone();
    void failed_scan_keeps_the_list_and_says_why_data();
    void failed_scan_keeps_the_list_and_says_why();
    void live_status_data();
    void live_status();
    void readings_repaint_only_the_status();
    void scanner_error_shown_while_active();
    void failed_lock_shown_while_active_data();
    void failed_lock_shown_while_active();
    void calibration_refused_without_usable_name();
    void calibration_results_data();
    void calibration_results();
    void calibration_hands_running_protection_back_data();
    void calibration_hands_running_protection_back();
    void apply_settings_data();
    void apply_settings();
    void close_button_data();
    void close_button();
    void several_devices_data();
    void several_devices();
    void further_devices_are_bounded();
    void followed_device_shows_on_hover();
};

void TestProximityGui::built_with_defaults()
{
    GuiFixture f;
    ProximityGUI& w = *f.window;
    QCOMPARE(w.windowTitle(), QStringLiteral("Korvane"));
    QCOMPARE(w.size(), QSize(430, 620));
    // Equal minimum and maximum sizes mean that the user cannot resize the window.
    QCOMPARE(w.minimumSize(), w.maximumSize());
    // The icon comes on the first turn of the event loop.
    QTRY_VERIFY(!w.windowIcon().isNull());
    QVERIFY(!QApplication::windowIcon().isNull());
    QVERIFY(!w.is_active());
    QCOMPARE(w.device_combo()->currentText(), ProximityGUI::choose_placeholder);
    // The placeholder is an entry of the list as well as the text shown.
    QCOMPARE(f.device_list(), QStringList{ProximityGUI::choose_placeholder});
    // These defaults, -70 dBm and 1 s, are what later cases expect in a start when nothing was
    // moved.
    QCOMPARE(w.slider_rssi()->get(), -70);
    QCOMPARE(w.lbl_rssi()->text(), QStringLiteral("Próg: -70 dBm"));
    QCOMPARE(w.slider_time()->value(), 1);
    QCOMPARE(w.lbl_time()->text(), QStringLiteral("Czas: 1 s"));
    QCOMPARE(w.lbl_live_rssi()->text(), waiting);
    QCOMPARE(text_colour(w.lbl_live_rssi()), TEXT_SECONDARY);
    QCOMPARE(w.lbl_calibrate_status()->text(), QString());
    QCOMPARE(w.btn_toggle()->text(), start_face);
    QCOMPARE(w.btn_scan()->text(), QStringLiteral("🔍 Skanuj"));
    QCOMPARE(w.btn_calibrate()->text(), QStringLiteral("⚙  Kalibruj dystans (~5 m)"));
    for (QPushButton* button : {w.btn_scan(), w.btn_calibrate(), w.btn_toggle()})
        QVERIFY(button->isEnabled());
    QCOMPARE(w.btn_toggle()->size(), QSize(390, 50));
    QCOMPARE(w.btn_calibrate()->size(), QSize(220, 30));

    // Colours are compared in the rendered window, so a style that did not take effect would fail
    // here even if the palette were right.
    const QImage image = render(w);
    QVERIFY(near_colour(image.pixelColor(3, 3), BG_DARK));
    QVERIFY2(near_colour(fill_of(w.btn_toggle()), SUCCESS), qPrintable(fill_of(w.btn_toggle()).name()));
    QVERIFY(near_colour(fill_of(w.btn_scan()), ACCENT));
    QVERIFY(near_colour(fill_of(w.btn_calibrate()), WARNING));
    // Everything fits: the toggle button ends inside the window.
    const QRect toggle(w.btn_toggle()->mapTo(&w, QPoint(0, 0)), w.btn_toggle()->size());
    // The button's corner was mapped to window coordinates, so this holds however deeply the
    // button is nested.
    QVERIFY(w.rect().contains(toggle));
}

void TestProximityGui::start_refused_without_usable_name_data()
{
    QTest::addColumn<QString>("text");

    QTest::newRow("choose placeholder") << ProximityGUI::choose_placeholder;
    QTest::newRow("not-found placeholder") << ProximityGUI::not_found_placeholder;
    // An empty field is refused in the same way as the two placeholders.
    QTest::newRow("empty") << QString();
}

void TestProximityGui::start_refused_without_usable_name()
{
    QFETCH(QString, text);

    GuiFixture f;
    f.type_device(text);
    // Confirms that the text really is in the field, so the refusal below is due to this text.
    QCOMPARE(f.window->device_combo()->currentText(), text);
    QTest::mouseClick(f.window->btn_toggle(), Qt::LeftButton);

    QCOMPARE(f.window->lbl_live_rssi()->text(), QStringLiteral("⚠  Wybierz urządzenie!"));
    QCOMPARE(text_colour(f.window->lbl_live_rssi()), WARNING);
    QVERIFY(!f.window->is_active());
    QCOMPARE(f.window->btn_toggle()->text(), start_face);
    QVERIFY(f.starts.empty());
    // A refusal must not run the stop callback either.
    QCOMPARE(f.stops, 0);
}

void TestProximityGui::start_takes_any_name_but_the_placeholders_data()
{
    QTest::addColumn<QString>("name");
    // Tells how the name gets into the field, because not every name here can be typed by QTest.
    QTest::addColumn<bool>("from_settings"); // as --protect starts: config.json, then the button

    // Typed in ASCII: QTest types no other characters.
    QTest::newRow("typed <Moj>") << QStringLiteral("<Moj>") << false;
    QTest::newRow("<Mój> from the settings") << QStringLiteral("<Mój>") << true;
    // A bare < and the rows after it look like a placeholder without being one. They must be
    // accepted, so the comparison has to be with the whole text.
    QTest::newRow("typed <") << QStringLiteral("<") << false;
    QTest::newRow("the choose placeholder cut short") << QStringLiteral("<Wybierz lub skanuj") << false;
    QTest::newRow("the not-found placeholder and more")
        << QStringLiteral("<Nie znaleziono> 2") << true;
}

void TestProximityGui::start_takes_any_name_but_the_placeholders()
{
    QFETCH(QString, name);
    QFETCH(bool, from_settings);

    GuiFixture f;
    if (from_settings) {
        // Only the target is given; the two empty optionals leave both sliders as they are.
        f.window->apply_settings(LoadedSettings{name, std::nullopt, std::nullopt});
        f.window->toggle_protection();
    } else {
        f.type_device(name);
        QTest::mouseClick(f.window->btn_toggle(), Qt::LeftButton);
    }
    QCOMPARE(f.starts.size(), size_t(1));
    // A recorded start is a tuple of device name, threshold and delay, so index 0 is the name.
    QCOMPARE(std::get<0>(f.starts.front()), name);
    QVERIFY(f.window->is_active());
    QCOMPARE(f.window->lbl_live_rssi()->text(), starting);

    // Calibration has to accept the same names as the start does.
    QTest::mouseClick(f.window->btn_calibrate(), Qt::LeftButton);
    QCOMPARE(f.calibrations, QStringList{name});
}

void TestProximityGui::start_and_stop()
{
    GuiFixture f;
    // The leading space is deliberate: the name must reach the callback exactly as typed, not
    // trimmed.
    f.type_device(QStringLiteral(" Watch"));

    QTest::mouseClick(f.window->btn_toggle(), Qt::LeftButton);
    QCOMPARE(f.starts.size(), size_t(1));
    // The sliders were not touched, so the start carries their defaults.
    QCOMPARE(f.starts.front(), GuiFixture::Start(QStringLiteral(" Watch"), -70, 1.0));
    QVERIFY(f.window->is_active());
    QCOMPARE(f.window->btn_toggle()->text(), stop_face);
    QCOMPARE(f.window->lbl_live_rssi()->text(), starting);
    QCOMPARE(text_colour(f.window->lbl_live_rssi()), TEXT_PRIMARY);
    QVERIFY(near_colour(fill_of(f.window->btn_toggle()), DANGER));
    // Starting must not go through the stop callback.
    QCOMPARE(f.stops, 0);

    QTest::mouseClick(f.window->btn_toggle(), Qt::LeftButton);
    QCOMPARE(f.stops, 1);
    QVERIFY(!f.window->is_active());
    QCOMPARE(f.window->btn_toggle()->text(), start_face);
    QCOMPARE(f.window->lbl_live_rssi()->text(), stopped);
    QCOMPARE(text_colour(f.window->lbl_live_rssi()), TEXT_SECONDARY);
    QVERIFY(near_colour(fill_of(f.window->btn_toggle()), SUCCESS));
    // Still the one start from the first click: the second click stopped protection and did not
    // begin another.
    QCOMPARE(f.starts.size(), size_t(1));
}

void TestProximityGui::start_hands_over_slider_values()
{
    GuiFixture f;
    f.type_device(QStringLiteral("Watch"));
    // The user moves both sliders: a press on the distance track, and two
    // steps of the delay slider from the keyboard.
    QTest::mouseClick(&f.window->slider_rssi()->canvas(), Qt::LeftButton, {}, QPoint(103, 26));
    // The label follows the press, which shows that the slider reports its change to the window.
    QCOMPARE(f.window->lbl_rssi()->text(), QStringLiteral("Próg: -50 dBm"));
    f.window->slider_time()->setFocus();
    QTest::keyClick(f.window->slider_time(), Qt::Key_Right);
    QTest::keyClick(f.window->slider_time(), Qt::Key_Right);
    // From the default 1, two steps of one second each give 3.
    QCOMPARE(f.window->lbl_time()->text(), QStringLiteral("Czas: 3 s"));

    QTest::mouseClick(f.window->btn_toggle(), Qt::LeftButton);
    QCOMPARE(f.starts.size(), size_t(1));
    // The delay is handed over as a number of seconds, so the slider's 3 arrives as 3.0.
    QCOMPARE(f.starts.front(), GuiFixture::Start(QStringLiteral("Watch"), -50, 3.0));
}

void TestProximityGui::failing_start_keeps_stop_face()
{
    // The argument makes the start callback fail from the first call on.
    GuiFixture f(true);
    f.type_device(QStringLiteral("Watch"));
    CapturedStdout out;
    QTest::mouseClick(f.window->btn_toggle(), Qt::LeftButton);
    // The failure ends up as one line on standard output and does not escape from the click.
    QCOMPARE(out.lines(), QStringList{"[ERROR] settings file not writable"});
    // The window shows what it had set before the callback failed.
    QCOMPARE(f.starts.size(), size_t(1));
    // The window counts as active although the start failed, so the button offers the stop and the
    // user can switch it off again.
    QVERIFY(f.window->is_active());
    QCOMPARE(f.window->btn_toggle()->text(), stop_face);
    // The starting text would announce a monitor on its way, so it must not appear after a failed
    // start.
    QVERIFY(f.window->lbl_live_rssi()->text() != starting);
}

void TestProximityGui::device_list_refresh_data()
{
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QStringList>("found");
    QTest::addColumn<QStringList>("list");
    QTest::addColumn<QString>("shown_after");

    const QString choose = ProximityGUI::choose_placeholder;
    const QString none = ProximityGUI::not_found_placeholder;
    // A placeholder is not a choice, so the first name found takes its place.
    QTest::newRow("placeholder, A B") << choose << QStringList{"A", "B"} << QStringList{"A", "B"} << "A";
    // The scan missed C, but the user's choice is kept and put in front of the names found.
    QTest::newRow("C shown, A B") << "C" << QStringList{"A", "B"} << QStringList{"C", "A", "B"} << "C";
    // B was found as well, so it is not added a second time and the scan's order stays.
    QTest::newRow("B shown, A B") << "B" << QStringList{"A", "B"} << QStringList{"A", "B"} << "B";
    // With nothing found, the list holds just the not-found placeholder, while the field goes on
    // showing C.
    QTest::newRow("C shown, nothing") << "C" << QStringList{} << QStringList{none} << "C";
    // The field keeps the choose placeholder here; the not-found one appears in the list alone.
    QTest::newRow("placeholder, nothing") << choose << QStringList{} << QStringList{none} << choose;
    QTest::newRow("not found, A") << none << QStringList{"A"} << QStringList{"A"} << "A";
    QTest::newRow("empty, A") << QString() << QStringList{"A"} << QStringList{"A"} << "A";
    // Starting with < does not make a name a placeholder, so it is kept like C above.
    QTest::newRow("typed <x is a real choice") << "<x" << QStringList{"A"} << QStringList{"<x", "A"} << "<x";
}

void TestProximityGui::device_list_refresh()
{
    QFETCH(QString, shown);
    QFETCH(QStringList, found);
    QFETCH(QStringList, list);
    QFETCH(QString, shown_after);

    GuiFixture f;
    f.type_device(shown);
    // Called directly with the names, as after a finished discovery.
    f.window->update_devices_list(found);
    QCOMPARE(f.device_list(), list);
    QCOMPARE(f.window->device_combo()->currentText(), shown_after);
    // A scan result always hands the scan button back, even when it brings no names.
    QVERIFY(f.window->btn_scan()->isEnabled());
    QCOMPARE(f.window->btn_scan()->text(), QStringLiteral("🔍 Skanuj"));
}

void TestProximityGui::scan_button_faces()
{
    GuiFixture f;
    QTest::mouseClick(f.window->btn_scan(), Qt::LeftButton);
    QCOMPARE(f.scans, 1);
    // Disabled while the discovery runs, so that a second one cannot be asked for from the button.
    QVERIFY(!f.window->btn_scan()->isEnabled());
    QCOMPARE(f.window->btn_scan()->text(), QStringLiteral("⏳ Szukam…"));
    // Disabled, a second click does not reach the controller.
    QTest::mouseClick(f.window->btn_scan(), Qt::LeftButton);
    QCOMPARE(f.scans, 1);
    f.window->update_devices_list({QStringLiteral("Phone")});
    QVERIFY(f.window->btn_scan()->isEnabled());
    QCOMPARE(f.window->btn_scan()->text(), QStringLiteral("🔍 Skanuj"));
    // Nothing had been chosen, so the found name replaces the placeholder.
    QCOMPARE(f.window->device_combo()->currentText(), QStringLiteral("Phone"));
}

void TestProximityGui::typed_name_leaves_the_list_alone()
{
    GuiFixture f;
    f.window->update_devices_list({QStringLiteral("A"), QStringLiteral("B")});
    f.type_device(QStringLiteral("Typed"));
    // By default an editable QComboBox adds the typed text to its list on Return. The list checked
    // below must not have grown.
    QTest::keyClick(f.window->device_combo()->lineEdit(), Qt::Key_Return);
    // Only scans and settings change the list; the typed name is still the one shown.
    QCOMPARE(f.device_list(), (QStringList{QStringLiteral("A"), QStringLiteral("B")}));
    QCOMPARE(f.window->device_combo()->currentText(), QStringLiteral("Typed"));
    f.window->toggle_protection();
    // The start uses the text of the field, although no entry of the list matches it.
    QCOMPARE(f.starts, std::vector<GuiFixture::Start>{GuiFixture::Start(QStringLiteral("Typed"), -70, 1.0)});
}

void TestProximityGui::failed_scan_keeps_the_list_and_says_why_data()
{
    QTest::addColumn<bool>("active");
    QTest::addColumn<QString>("status");

    // The status line is free while protection is off, so it can carry the reason.
    QTest::newRow("protection off: the reason, in warning") << false << QStringLiteral("⚠  Usługa Bluetooth nie działa — uruchom ją");
    // The status line belongs to the running monitor, so the text of the start must still be
    // there.
    QTest::newRow("protection on: the card stays the monitor's") << true << starting;
}

void TestProximityGui::failed_scan_keeps_the_list_and_says_why()
{
    QFETCH(bool, active);
    QFETCH(QString, status);

    GuiFixture f;
    // Leaves A as the shown name, so the toggle has a device to start with.
    f.window->update_devices_list({QStringLiteral("A"), QStringLiteral("B")});
    if (active)
        f.window->toggle_protection();
    QTest::mouseClick(f.window->btn_scan(), Qt::LeftButton);
    // The long message and the cause are separate: the cause selects the short status text, and
    // the message goes to the tooltip.
    const BleError failure(QStringLiteral("Usługa Bluetooth nie działa (brak org.bluez na systemowej magistrali D-Bus)"),
                           BleCause::no_service);
    f.window->show_scan_failure(failure);

    QCOMPARE(f.device_list(), (QStringList{QStringLiteral("A"), QStringLiteral("B")}));
    QCOMPARE(f.window->device_combo()->currentText(), QStringLiteral("A"));
    // A failure ends the scan as a result does, so the button must be usable again.
    QVERIFY(f.window->btn_scan()->isEnabled());
    QCOMPARE(f.window->btn_scan()->text(), QStringLiteral("🔍 Skanuj"));
    QCOMPARE(f.window->is_active(), active);
    QCOMPARE(f.window->lbl_live_rssi()->text(), status);
    if (!active) {
        QCOMPARE(text_colour(f.window->lbl_live_rssi()), WARNING);
        // Dereferencing the error gives its full message, which the short text leaves out.
        QCOMPARE(f.window->lbl_live_rssi()->toolTip(), *failure);
    }
}

void TestProximityGui::live_status_data()
{
    QTest::addColumn<bool>("active");
    QTest::addColumn<double>("smoothed");
    QTest::addColumn<int>("current");
    QTest::addColumn<bool>("locked");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QColor>("colour");

    // The smoothed value is rounded to one decimal, -67.34 to -67.3, while the live one is a whole
    // number.
    const QString reading = QStringLiteral("🟢  EMA: -67.3 dBm  │  Live: -66 dBm");
    QTest::newRow("reading") << true << -67.34 << -66 << false << reading << SUCCESS;
    // A whole value keeps its decimal and reads -70.0, not -70.
    QTest::newRow("whole smoothed value")
        << true << -70.0 << -71 << false << QStringLiteral("🟢  EMA: -70.0 dBm  │  Live: -71 dBm") << SUCCESS;
    // For a lock the two numbers are not shown, so zeros are passed.
    QTest::newRow("lock") << true << 0.0 << 0 << true << locked_text << DANGER;
    // Readings and locks that arrive while protection is off must leave both the text and its
    // colour alone.
    QTest::newRow("reading while off") << false << -67.34 << -66 << false << waiting << TEXT_SECONDARY;
    QTest::newRow("lock while off") << false << 0.0 << 0 << true << waiting << TEXT_SECONDARY;
}

void TestProximityGui::live_status()
{
    QFETCH(bool, active);
    QFETCH(double, smoothed);
    QFETCH(int, current);
    QFETCH(bool, locked);
    QFETCH(QString, text);
    QFETCH(QColor, colour);

    GuiFixture f;
    if (active) {
        f.type_device(QStringLiteral("Watch"));
        f.window->toggle_protection();
    }
    // In the rows with protection off, nothing was typed or toggled, so the window is still in its
    // first state.
    f.window->update_live_status(smoothed, current, locked);
    QCOMPARE(f.window->lbl_live_rssi()->text(), text);
    QCOMPARE(text_colour(f.window->lbl_live_rssi()), colour);

    if (active) {
        // The next reading always brings the green text back.
        f.window->update_live_status(-60.06, -59, false);
        // -60.06 rounds to -60.1, so the digit comes from rounding, not from cutting off.
        QCOMPARE(f.window->lbl_live_rssi()->text(), QStringLiteral("🟢  EMA: -60.1 dBm  │  Live: -59 dBm"));
        // After a stop, late readings leave the stopped text alone.
        f.window->toggle_protection();
        // Messages already on their way when protection stops can still arrive. Both kinds, a
        // reading and a lock, have to be ignored.
        f.window->update_live_status(-60.0, -59, false);
        f.window->update_live_status(0, 0, true);
        QCOMPARE(f.window->lbl_live_rssi()->text(), stopped);
    }
}

void TestProximityGui::readings_repaint_only_the_status()
{
    GuiFixture f;
    f.type_device(QStringLiteral("Watch"));
    f.window->toggle_protection();
    // Brings the label to the green of a reading before counting starts. Otherwise the first
    // counted reading would change the palette and spoil the count of zero.
    f.window->update_live_status(-50.0, -50, false);

    // Counts, from here on, the layouts anywhere in the window and the
    // status label's palette changes.
    struct Counter : QObject {
        // Tells the label's own paint events from those of the other widgets. It has to be set
        // before the filter is installed.
        QObject* label = nullptr;
        int layouts = 0;
        int palettes = 0;
        int label_paints = 0;
        int other_paints = 0;
        // Sees each event before its widget does. Returning false passes the event on, so counting
        // does not change what the window does.
        bool eventFilter(QObject* watched, QEvent* event) override
        {
            layouts += event->type() == QEvent::LayoutRequest ? 1 : 0;
            palettes += event->type() == QEvent::PaletteChange ? 1 : 0;
            if (event->type() == QEvent::Paint)
                (watched == label ? label_paints : other_paints) += 1;
            return false;
        }
    } counter;
    QLabel* label = f.window->lbl_live_rssi();
    counter.label = label;
    // Kept to show afterwards that a longer or shorter text did not resize the label.
    const QSize size = label->size();
    // An event filter sees only the object it is installed on, so the label, each other child
    // widget and the window itself all need it.
    label->installEventFilter(&counter);
    for (QWidget* widget : f.window->findChildren<QWidget*>())
        if (widget != label)
            widget->installEventFilter(&counter);
    f.window->installEventFilter(&counter);

    // Readings of every width, from one digit to the longest.
    // What the set-up left pending is not counted: showing the window
    // lays it out in a few rounds.
    for (int round = 0; round < 10; ++round) {
        // Rounds go on until one adds no layout request, with ten as the limit so that a window
        // that never settles cannot hang the test.
        const int before = counter.layouts;
        QApplication::sendPostedEvents();
        QApplication::processEvents();
        if (counter.layouts == before)
            break;
    }
    // Cleared after the window has settled, so that what is counted from here on comes from the
    // readings.
    counter.layouts = 0;
    counter.palettes = 0;
    counter.label_paints = 0;
    counter.other_paints = 0;
    // Texts with one, three and two digits before the decimal point: a label that sized itself to
    // its text would ask for a new layout here.
    for (const auto& [smoothed, current] : {std::pair{-5.0, -5}, std::pair{-100.0, -100}, std::pair{-67.3, -66}}) {
        f.window->update_live_status(smoothed, current, false);
        // Run after each reading, so that its paint and layout events are delivered before the
        // next one could merge with them.
        QApplication::processEvents();
    }
    QCOMPARE(counter.layouts, 0);
    QCOMPARE(counter.palettes, 0);
    // Only the label is drawn again; the card behind it is not.
    QVERIFY(counter.label_paints > 0);
    // A paint elsewhere would mean that every reading makes some other part of the window draw
    // again.
    QCOMPARE(counter.other_paints, 0);
    QCOMPARE(label->size(), size);
    QCOMPARE(label->text(), QStringLiteral("🟢  EMA: -67.3 dBm  │  Live: -66 dBm"));

    // A change of colour still reaches the label, and fits in it.
    f.window->update_live_status(0, 0, true);
    QApplication::processEvents();
    // Exactly one change, from the green of a reading to the red of a lock.
    QCOMPARE(counter.palettes, 1);
    QCOMPARE(text_colour(label), DANGER);
    // The label keeps its size, so the lock text has to fit the width it already has.
    QVERIFY(label->fontMetrics().horizontalAdvance(label->text()) <= label->width());
    // Even a change of colour must not set off a layout.
    QCOMPARE(counter.layouts, 0);
}

void TestProximityGui::scanner_error_shown_while_active()
{
    GuiFixture f;
    const BleError off(QStringLiteral("Adapter Bluetooth hci0 jest wyłączony"), BleCause::powered_off);
    // With protection off there is no monitor to fail, so the message must change nothing.
    f.window->show_scanner_error(off);
    QCOMPARE(f.window->lbl_live_rssi()->text(), waiting);

    f.type_device(QStringLiteral("Watch"));
    f.window->toggle_protection();
    f.window->show_scanner_error(off);
    // The cause in short, the whole message on hover.
    QCOMPARE(f.window->lbl_live_rssi()->text(), QStringLiteral("⚠  Bluetooth wyłączony — włącz adapter"));
    QCOMPARE(f.window->lbl_live_rssi()->toolTip(), *off);
    QCOMPARE(text_colour(f.window->lbl_live_rssi()), DANGER);
    // The error is reported without ending protection, so the next reading can take over by
    // itself.
    QVERIFY(f.window->is_active());
    f.window->update_live_status(-50.0, -50, false);
    // The reading clears the tooltip along with the error text; otherwise hovering would still
    // report a fault that is over.
    QCOMPARE(f.window->lbl_live_rssi()->toolTip(), QString());
    QCOMPARE(text_colour(f.window->lbl_live_rssi()), SUCCESS);
}

void TestProximityGui::failed_lock_shown_while_active_data()
{
    // Selects which of the two window methods the case calls.
    QTest::addColumn<bool>("failed"); // else unconfirmed
    QTest::addColumn<QString>("text");
    QTest::addColumn<QColor>("colour");

    // A failed lock is drawn in the danger colour, the same as a real lock, but with its own text.
    QTest::newRow("failed") << true << QStringLiteral("⚠  Blokada nie powiodła się!") << QColor(DANGER);
    // Not the red of a lock: nothing confirmed it.
    QTest::newRow("unconfirmed") << false << QStringLiteral("⚠  Blokada niepotwierdzona") << QColor(WARNING);
}

void TestProximityGui::failed_lock_shown_while_active()
{
    QFETCH(bool, failed);
    QFETCH(QString, text);
    QFETCH(QColor, colour);
    GuiFixture f;
    // One call for both rows, so the steps before, during and after protection are written once.
    const auto show = [&] {
        if (failed)
            f.window->show_lock_failed();
        else
            f.window->show_lock_unconfirmed();
    };
    // Before any start the message must be ignored.
    show();
    QCOMPARE(f.window->lbl_live_rssi()->text(), waiting);

    f.type_device(QStringLiteral("Watch"));
    f.window->toggle_protection();
    show();
    QCOMPARE(f.window->lbl_live_rssi()->text(), text);
    QCOMPARE(text_colour(f.window->lbl_live_rssi()), colour);
    // The next reading shows the signal again, as after a lock.
    f.window->update_live_status(-50.0, -50, false);
    QCOMPARE(text_colour(f.window->lbl_live_rssi()), SUCCESS);
    f.window->toggle_protection();
    // The same message once more after the stop: the stopped text has to stay.
    show();
    QCOMPARE(f.window->lbl_live_rssi()->text(), stopped);
}

void TestProximityGui::calibration_refused_without_usable_name()
{
    GuiFixture f;
    // Nothing has been chosen yet, so the field still holds the placeholder.
    QTest::mouseClick(f.window->btn_calibrate(), Qt::LeftButton);
    // The refusal is shown beside the calibrate button, in its own label, and not in the status
    // line.
    QCOMPARE(f.window->lbl_calibrate_status()->text(), QStringLiteral("Wybierz urządzenie!"));
    QCOMPARE(text_colour(f.window->lbl_calibrate_status()), DANGER);
    QVERIFY(f.calibrations.isEmpty());
    // A refusal must come before the calibration window is made, or the user would face a window
    // with nothing to end it.
    QVERIFY(!f.window->calib_window());
    QVERIFY(f.window->btn_calibrate()->isEnabled());
}

void TestProximityGui::calibration_results_data()
{
    QTest::addColumn<bool>("success");
    // Optional, because a calibration can end without a threshold.
    QTest::addColumn<std::optional<int>>("threshold");
    QTest::addColumn<QString>("message");
    QTest::addColumn<int>("slider");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QColor>("colour");
    QTest::addColumn<QString>("window_title");
    QTest::addColumn<QString>("window_text");

    const QString done = QStringLiteral("Kalibracja zakończona!");
    const QString failed = QStringLiteral("Kalibracja nieudana");
    // The slider holds -90 to -40, so -95 becomes -90, and both texts must name the value actually
    // in force.
    QTest::newRow("-95 clamps to -90") << true << std::optional<int>(-95) << QString() << -90
                                       << QStringLiteral("✓  Próg: -90 dBm") << SUCCESS << done
                                       << QStringLiteral("Nowy próg czułości: -90 dBm");
    // The other end of the range: -35 is above -40 and is brought down to it.
    QTest::newRow("-35 clamps to -40") << true << std::optional<int>(-35) << QString() << -40
                                       << QStringLiteral("✓  Próg: -40 dBm") << SUCCESS << done
                                       << QStringLiteral("Nowy próg czułości: -40 dBm");
    // Inside the range the value is taken as it is.
    QTest::newRow("-77") << true << std::optional<int>(-77) << QString() << -77 << QStringLiteral("✓  Próg: -77 dBm")
                         << SUCCESS << done << QStringLiteral("Nowy próg czułości: -77 dBm");
    // An empty message is replaced by a standard one, with different words in the main window and
    // the calibration window. The slider keeps its default of -70.
    QTest::newRow("failure, empty message")
        << false << std::optional<int>() << QString() << -70 << QStringLiteral("Błąd kalibracji!") << DANGER << failed
        << QStringLiteral("Nie udało się zebrać próbek sygnału");
    // A message that is given appears in both places unchanged.
    QTest::newRow("failure, message") << false << std::optional<int>() << QStringLiteral("Za mało próbek") << -70
                                      << QStringLiteral("Za mało próbek") << DANGER << failed
                                      << QStringLiteral("Za mało próbek");
    // Success without a threshold leaves nothing to apply, so it must be shown as a failure and
    // leave the slider alone.
    QTest::newRow("success without threshold")
        << true << std::optional<int>() << QString() << -70 << QStringLiteral("Błąd kalibracji!") << DANGER << failed
        << QStringLiteral("Nie udało się zebrać próbek sygnału");
}

void TestProximityGui::calibration_results()
{
    QFETCH(bool, success);
    QFETCH(std::optional<int>, threshold);
    QFETCH(QString, message);
    QFETCH(int, slider);
    QFETCH(QString, status);
    QFETCH(QColor, colour);
    QFETCH(QString, window_title);
    QFETCH(QString, window_text);

    GuiFixture f;
    f.type_device(QStringLiteral("Watch"));
    // A scan is started first and left running, so the end of the calibration has a scan button in
    // its searching state to deal with.
    QTest::mouseClick(f.window->btn_scan(), Qt::LeftButton);
    QTest::mouseClick(f.window->btn_calibrate(), Qt::LeftButton);
    QCOMPARE(f.calibrations, QStringList{"Watch"});
    // The window is fetched now because the later checks read its texts after the calibration is
    // over.
    CalibrationWindow* calibration = f.window->calib_window();
    QVERIFY(calibration);
    // Being modal, it keeps the user from working in the main window behind it.
    QCOMPARE(QApplication::activeModalWidget(), calibration);
    // The buttons are disabled as well, so that neither a scan nor a start can get in the way of
    // the measurement.
    for (QPushButton* button : {f.window->btn_scan(), f.window->btn_calibrate(), f.window->btn_toggle()})
        QVERIFY(!button->isEnabled());
    QCOMPARE(f.window->btn_toggle()->text(), start_face);
    // The user cannot close it.
    calibration->close();
    // The window has to outlast the close request, since finish_calibration writes the result into
    // it.
    QVERIFY(calibration->isVisible());

    f.window->finish_calibration(success, threshold, message);
    QCOMPARE(f.window->slider_rssi()->get(), slider);
    // The label must give the clamped value too, or it would disagree with the slider.
    QCOMPARE(f.window->lbl_rssi()->text(), QStringLiteral("Próg: %1 dBm").arg(slider));
    QCOMPARE(f.window->lbl_calibrate_status()->text(), status);
    QCOMPARE(text_colour(f.window->lbl_calibrate_status()), colour);
    // The calibration window is still there at this point and shows the outcome until its delay
    // has passed.
    QCOMPARE(calibration->lbl_title()->text(), window_title);
    QCOMPARE(calibration->lbl_instruction()->text(), window_text);
    for (QPushButton* button : {f.window->btn_scan(), f.window->btn_calibrate(), f.window->btn_toggle()})
        QVERIFY(button->isEnabled());
    // The scan still runs: enabled, but still its searching face.
    QCOMPARE(f.window->btn_scan()->text(), QStringLiteral("⏳ Szukam…"));
    QVERIFY(!f.window->is_active());
    // Protection was off before the calibration, so the result must not switch it on.
    QVERIFY(f.starts.empty());

    // The calibration window closes on the clock the main window was given.
    const QPointer<CalibrationWindow> closing = calibration;
    // The delay is in milliseconds and the clock takes seconds. The same step serves the success
    // rows, so their delay must not be longer than this one.
    f.clock.advance(CalibrationWindow::failure_close_ms / 1000.0);
    // Moving the clock does not close the window at once; the event loop has to turn before the
    // QPointer becomes null.
    QTRY_VERIFY_WITH_TIMEOUT(!closing, patience_ms);
}

void TestProximityGui::calibration_hands_running_protection_back_data()
{
    QTest::addColumn<bool>("success");
    QTest::addColumn<int>("threshold");

    // -82 lies within the slider's range, so it must reach the restart unclamped.
    QTest::newRow("success") << true << -82;
    // Protection has to resume after a failure as well, with the threshold it had before.
    QTest::newRow("failure keeps the threshold") << false << -70;
}

void TestProximityGui::calibration_hands_running_protection_back()
{
    QFETCH(bool, success);
    QFETCH(int, threshold);

    GuiFixture f;
    f.type_device(QStringLiteral("Watch"));
    QTest::mouseClick(f.window->btn_toggle(), Qt::LeftButton);
    // Replaces the starting text, so finding that text again at the end proves a second start.
    f.window->update_live_status(-60.0, -60, false);
    QTest::mouseClick(f.window->btn_calibrate(), Qt::LeftButton);
    // Protection stays on as far as the window is concerned; this is how it knows to restart
    // afterwards.
    QVERIFY(f.window->is_active());
    QCOMPARE(f.window->btn_toggle()->text(), stop_face);
    // Disabled while it still shows the stop face, so protection cannot be stopped in the middle
    // of a calibration.
    QVERIFY(!f.window->btn_toggle()->isEnabled());

    // The failure row passes no threshold, since there is none to report.
    f.window->finish_calibration(success, success ? std::optional<int>(-82) : std::nullopt, QString());
    // The first start came from the button, the second from the finished calibration.
    QCOMPARE(f.starts.size(), size_t(2));
    QCOMPARE(f.starts.back(), GuiFixture::Start(QStringLiteral("Watch"), threshold, 1.0));
    QVERIFY(f.window->is_active());
    QCOMPARE(f.window->btn_toggle()->text(), stop_face);
    QCOMPARE(f.window->lbl_live_rssi()->text(), starting);
    // The handover is a new start alone; the stop callback is for the user's stop.
    QCOMPARE(f.stops, 0);
}

void TestProximityGui::apply_settings_data()
{
    QTest::addColumn<LoadedSettings>("settings");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QStringList>("list");
    QTest::addColumn<int>("threshold");
    QTest::addColumn<int>("delay");

    const QString choose = ProximityGUI::choose_placeholder;
    // The name is set, -100 is clamped to -90, and 5 seconds fit the delay slider as they are.
    QTest::newRow("Watch, -100, 5") << LoadedSettings{QStringLiteral("Watch"), -100.0, 5.0} << "Watch"
                                    << QStringList{"Watch"} << -90 << 5;
    // An empty name counts as no name, so the placeholder remains.
    QTest::newRow("empty target") << LoadedSettings{QString(), std::nullopt, std::nullopt} << choose
                                  << QStringList{choose} << -70 << 1;
    QTest::newRow("target with a <") << LoadedSettings{QStringLiteral("<x"), std::nullopt, std::nullopt} << "<x"
                                     << QStringList{"<x"} << -70 << 1;
    // The fraction is cut off towards zero: -55.7 becomes -55, where rounding would give -56.
    QTest::newRow("-55.7 cuts to -55") << LoadedSettings{std::nullopt, -55.7, std::nullopt} << choose
                                       << QStringList{choose} << -55 << 1;
    QTest::newRow("-20 clamps to -40") << LoadedSettings{std::nullopt, -20.0, std::nullopt} << choose
                                       << QStringList{choose} << -40 << 1;
    // Zero is a value and not a missing key. It must be applied and clamped to -40, not skipped in
    // favour of the default -70.
    QTest::newRow("threshold 0 is present") << LoadedSettings{std::nullopt, 0.0, std::nullopt} << choose
                                            << QStringList{choose} << -40 << 1;
    // The delay slider holds whole seconds, and 2.5 is cut down to 2.
    QTest::newRow("2.5 s holds 2") << LoadedSettings{std::nullopt, std::nullopt, 2.5} << choose
                                   << QStringList{choose} << -70 << 2;
    // The delay slider runs from 1 to 10, so 0 is raised to 1 and the 15 of the next row is
    // lowered to 10.
    QTest::newRow("0 s holds 1") << LoadedSettings{std::nullopt, std::nullopt, 0.0} << choose
                                 << QStringList{choose} << -70 << 1;
    QTest::newRow("15 s holds 10") << LoadedSettings{std::nullopt, std::nullopt, 15.0} << choose
                                   << QStringList{choose} << -70 << 10;
    QTest::newRow("nothing") << LoadedSettings{} << choose << QStringList{choose} << -70 << 1;
}

void TestProximityGui::apply_settings()
{
    QFETCH(LoadedSettings, settings);
    QFETCH(QString, shown);
    QFETCH(QStringList, list);
    QFETCH(int, threshold);
    QFETCH(int, delay);

    GuiFixture f;
    if (!settings.timeout) {
        // A key that is absent leaves what the user set.
        f.window->slider_time()->setValue(1);
    }
    f.window->apply_settings(settings);
    QCOMPARE(f.window->device_combo()->currentText(), shown);
    // The saved name becomes the sole entry of the list, in place of the placeholder.
    QCOMPARE(f.device_list(), list);
    QCOMPARE(f.window->slider_rssi()->get(), threshold);
    QCOMPARE(f.window->lbl_rssi()->text(), QStringLiteral("Próg: %1 dBm").arg(threshold));
    QCOMPARE(f.window->slider_time()->value(), delay);
    QCOMPARE(f.window->lbl_time()->text(), QStringLiteral("Czas: %1 s").arg(delay));
    QVERIFY(!f.window->is_active());
    // Loading settings must not start protection by itself.
    QVERIFY(f.starts.empty());

    // Rows without a name are left out, because their start would be refused.
    if (shown != ProximityGUI::choose_placeholder) {
        QTest::mouseClick(f.window->btn_toggle(), Qt::LeftButton);
        QCOMPARE(f.starts.size(), size_t(1));
        // The start must carry the values as clamped and cut, not the raw ones from the settings.
        QCOMPARE(f.starts.front(), GuiFixture::Start(shown, threshold, double(delay)));
    }
}

void TestProximityGui::close_button_data()
{
    QTest::addColumn<bool>("hide_callback_set");

    QTest::newRow("hide callback set") << true;
    QTest::newRow("no hide callback") << false;
}

void TestProximityGui::close_button()
{
    QFETCH(bool, hide_callback_set);

    GuiFixture f;
    int hides = 0;
    if (hide_callback_set)
        f.window->set_on_hide_callback([&hides, &f] { ++hides; f.window->hide(); });
    // With a callback set, closing leaves the window to the callback, which hides it here. Without
    // one, the window is to be deleted.
    f.window->close();
    // Deferred deletions wait for control to return to the event loop, which does not happen
    // inside a test function, so they are sent by hand.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // The fixture's pointer turns null with the window's deletion, so it tells whether the window
    // is still there.
    QCOMPARE(bool(f.window), hide_callback_set);
    QCOMPARE(hides, hide_callback_set ? 1 : 0);
}

void TestProximityGui::several_devices_data()
{
    QTest::addColumn<LoadedSettings>("settings");
    QTest::addColumn<QString>("typed");       // typed over the shown device, or nothing
    QTest::addColumn<QStringList>("picks");   // menu entries chosen in turn
    QTest::addColumn<QStringList>("offered"); // what the menu offers at the end
    QTest::addColumn<QStringList>("started"); // the devices of the start
    QTest::addColumn<QString>("button");

    // Has no list of targets, only a single name, so one device is followed.
    const LoadedSettings phone{QStringLiteral("Phone"), std::nullopt, std::nullopt};
    // The fourth field lists all the devices to follow. The shown one, Phone, is among them and
    // must not be counted as a further one.
    const LoadedSettings saved{QStringLiteral("Phone"), std::nullopt, std::nullopt,
                               QStringList{"Phone", "Watch"}};
    // After the settings, a scan lists Band, Phone and Watch.
    QTest::newRow("one device, as ever") << phone << QString() << QStringList{} << QStringList{"Band", "Watch"}
                                         << QStringList{"Phone"} << QStringLiteral("+");
    // Phone is shown, so Watch is the one further device and the button reads +1.
    QTest::newRow("saved devices are all followed")
        << saved << QString() << QStringList{} << QStringList{"Band", "Watch"} << QStringList{"Phone", "Watch"}
        << QStringLiteral("+1");
    // Ring was not found by the scan but is a saved choice, so the menu must still offer it, or
    // the user could not drop it.
    QTest::newRow("targets alone: the first is shown")
        << LoadedSettings{std::nullopt, std::nullopt, std::nullopt, QStringList{"Watch", "Ring"}} << QString()
        << QStringList{} << QStringList{"Band", "Phone", "Ring"} << QStringList{"Watch", "Ring"}
        << QStringLiteral("+1");
    // The start keeps the order of picking, Watch before Band, while the menu lists Band before
    // Watch.
    QTest::newRow("picked from the menu, in the order picked")
        << phone << QString() << QStringList{"Watch", "Band"} << QStringList{"Band", "Watch"}
        << QStringList{"Phone", "Watch", "Band"} << QStringLiteral("+2");
    // A second pick unchecks the entry, so the start is back to Phone alone.
    QTest::newRow("picked twice is dropped again")
        << phone << QString() << QStringList{"Watch", "Watch"} << QStringList{"Band", "Watch"}
        << QStringList{"Phone"} << QStringLiteral("+");
    QTest::newRow("a saved device dropped from the menu")
        << saved << QString() << QStringList{"Watch"} << QStringList{"Band", "Watch"} << QStringList{"Phone"}
        << QStringLiteral("+");
    // Watch is typed over Phone and is still among the further devices, so the button goes on
    // reading +1. The start must merge the two and follow Watch once, and the menu leaves out the
    // name now shown.
    QTest::newRow("the shown device also picked counts once")
        << saved << QStringLiteral("Watch") << QStringList{} << QStringList{"Band", "Phone"}
        << QStringList{"Watch"} << QStringLiteral("+1");
}

void TestProximityGui::several_devices()
{
    QFETCH(LoadedSettings, settings);
    QFETCH(QString, typed);
    QFETCH(QStringList, picks);
    QFETCH(QStringList, offered);
    QFETCH(QStringList, started);
    QFETCH(QString, button);

    GuiFixture f;
    f.window->apply_settings(settings);
    // Done after the settings, so the scan's names have to join the saved choices without removing
    // them.
    f.window->update_devices_list({"Band", "Phone", "Watch"});
    if (!typed.isEmpty())
        f.type_device(typed);
    // Looks an entry up by its text and gives null if there is none. It is called again after each
    // opening, so no action is kept from one opening to the next.
    const auto menu_entry = [&f](const QString& name) -> QAction* {
        for (QAction* action : f.window->devices_menu()->actions())
            if (action->text() == name)
                return action;
        return nullptr;
    };
    for (const QString& name : picks) {
        QTest::mouseClick(f.window->btn_devices(), Qt::LeftButton);
        QAction* action = menu_entry(name);
        // Checked in the test body, not in the lambda, because a failing QVERIFY2 leaves just the
        // function it stands in.
        QVERIFY2(action && action->isEnabled() && action->isCheckable(), qPrintable(name));
        // Triggering a checkable action also flips its check mark, which is how one entry both
        // adds and drops a device.
        action->trigger();
        // The open menu is closed before the next click, so that the click goes to the button.
        f.window->devices_menu()->hide();
    }

    // The menu offers every other name, the chosen ones checked.
    QTest::mouseClick(f.window->btn_devices(), Qt::LeftButton);
    QStringList shown_in_menu;
    for (QAction* action : f.window->devices_menu()->actions()) {
        // Entries that cannot be checked are not devices the user could choose, so they are left
        // out of the comparison.
        if (!action->isCheckable())
            continue;
        shown_in_menu << action->text();
        // The check mark must agree with the window's own list of further devices.
        QCOMPARE(action->isChecked(), f.window->extra_devices().contains(action->text()));
    }
    f.window->devices_menu()->hide();
    QCOMPARE(shown_in_menu, offered);
    QCOMPARE(f.window->btn_devices()->text(), button);

    QTest::mouseClick(f.window->btn_toggle(), Qt::LeftButton);
    // One start with the whole list: comparing lists of lists also proves that there was no second
    // start.
    QCOMPARE(f.started_devices, QList<QStringList>{started});
    // The first device is the one shown, as with a single device.
    QCOMPARE(std::get<0>(f.starts.front()), started.first());
}

void TestProximityGui::further_devices_are_bounded()
{
    // As many devices as config.json can hold: the shown one and seven more.
    GuiFixture f;
    QStringList names;
    // Pads the number to two digits with a zero, giving D01 to D10.
    for (int i = 1; i <= 10; ++i)
        names << QStringLiteral("D%1").arg(i, 2, 10, QLatin1Char('0'));
    f.window->update_devices_list(names);
    // Nine names are passed, D02 to D10, which is more than may be kept beside the shown D01.
    f.window->set_extra_devices(names.mid(1));
    // The first ones are kept in their order and the rest dropped: D02 to D08.
    QCOMPARE(f.window->extra_devices(), names.mid(1, max_targets - 1));
    QTest::mouseClick(f.window->btn_devices(), Qt::LeftButton);
    QStringList enabled;
    for (QAction* action : f.window->devices_menu()->actions())
        if (action->isCheckable() && action->isEnabled())
            enabled << action->text();
    f.window->devices_menu()->hide();
    // The chosen ones can still be dropped; no further one can be added.
    QCOMPARE(enabled, names.mid(1, max_targets - 1));
    QTest::mouseClick(f.window->btn_toggle(), Qt::LeftButton);
    // The shown device and the further ones together make exactly max_targets.
    QCOMPARE(f.started_devices, QList<QStringList>{names.mid(0, max_targets)});
}

void TestProximityGui::followed_device_shows_on_hover()
{
    GuiFixture f;
    QLabel* status = f.window->lbl_live_rssi();
    // While protection is off, nothing is followed.
    f.window->show_followed_device(QStringLiteral("Phone"), QStringLiteral("AA:AA:AA:AA:AA:01"), true);
    // The call above must not be remembered either, or an old device would show up after the next
    // start.
    QCOMPARE(status->toolTip(), QString());

    f.type_device(QStringLiteral("Phone"));
    // Two devices are followed, so the tooltip has to hold more than one line.
    f.window->set_extra_devices({QStringLiteral("Watch")});
    f.window->toggle_protection();
    f.window->show_followed_device(QStringLiteral("Phone"), QStringLiteral("AA:AA:AA:AA:AA:01"), true);
    const QString phone_line = QStringLiteral("Śledzone urządzenie: Phone (AA:AA:AA:AA:AA:01, sparowane)");
    QCOMPARE(status->toolTip(), phone_line);
    // Readings keep it.
    f.window->update_live_status(-50.0, -50, false);
    // A reading clears an error's tooltip but puts back the lines of the followed devices.
    QCOMPARE(status->toolTip(), phone_line);

    // Each device on its own line; a change replaces that device's line.
    f.window->show_followed_device(QStringLiteral("Watch"), QString(), false);
    // An empty address is put into words, so that the line does not show empty brackets.
    const QString watch_line = QStringLiteral("Śledzone urządzenie: Watch (adres nieznany, niesparowane)");
    // The lines come in the order in which the devices were reported, separated by a line break.
    QCOMPARE(status->toolTip(), phone_line + u'\n' + watch_line);
    // The same name with a new address and pairing state. Lines are kept by name, so Phone's is
    // rewritten in its place above Watch.
    f.window->show_followed_device(QStringLiteral("Phone"), QStringLiteral("4C:00:00:00:00:02"), false);
    QCOMPARE(status->toolTip(),
             QStringLiteral("Śledzone urządzenie: Phone (4C:00:00:00:00:02, niesparowane)") + u'\n' + watch_line);

    // An error takes the tooltip while it shows; the next reading gives it back.
    const BleError gone(QStringLiteral("adapter gone"), BleCause::no_adapter);
    f.window->show_scanner_error(gone);
    // The error's message replaces the device lines for the time being; it is not added to them.
    QCOMPARE(status->toolTip(), *gone);
    f.window->update_live_status(-50.0, -50, false);
    QVERIFY(status->toolTip().startsWith(QStringLiteral("Śledzone urządzenie: Phone")));

    // A stop forgets it; the next start learns afresh.
    f.window->toggle_protection();
    QCOMPARE(status->toolTip(), QString());
    f.window->toggle_protection();
    // Empty after the new start as well: the lines were dropped at the stop and not merely hidden.
    QCOMPARE(status->toolTip(), QString());
    // The stop forgets what was learned about the devices, but not which ones the user chose.
    QCOMPARE(f.started_devices.back(), (QStringList{"Phone", "Watch"}));
}

// Supplies main() with one QApplication that all the cases share, so anything set on the
// application itself stays from one case to the next.
QTEST_MAIN(TestProximityGui)
#include "test_proximity_gui.moc"
