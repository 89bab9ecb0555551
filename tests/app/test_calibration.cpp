#include "app/calibration.h"
#include "settings/settings.h"
#include "support/captured_stdout.h"
#include "support/controller_rig.h"

#include <QFile>
#include <QTest>

using namespace korvane;
using namespace Qt::StringLiterals;
using korvane::test::CapturedStdout;
using korvane::test::ControllerRig;
using korvane::test::CountingLock;
using korvane::test::events;
using korvane::test::read_file;

using Samples = QList<int>;

namespace {

// Calibrates for "Phone" while the target sends `samples`, among other
// devices' advertisements (one of them an unpaired namesake of a paired
// "Phone"), lets the measurement end and hands over what the
// window was told.
void calibrate(ControllerRig& rig, const Samples& samples, QList<GuiMessage>& posted)
{
    rig.controller->on_start_calibration(u"Phone"_s);
    QTRY_VERIFY(rig.ble.running_scans() == 1);
    rig.on_loop([&] {
        rig.ble.advertise(u"Other"_s, -20);
        rig.ble.advertise(std::nullopt, -20);
        rig.ble.advertise(u"phone"_s, -20);
        // A device that only copies the name of a paired "Phone".
        Advertisement impostor{u"Phone"_s, -20};
        impostor.address = u"AA:BB:CC:DD:EE:02"_s;
        impostor.name_of_paired = true;
        rig.ble.advertise(impostor);
        for (int rssi : samples)
            rig.ble.advertise(u"Phone"_s, rssi);
        rig.clock.advance(4.9);
    });
    // Still measuring: nothing is posted before the 5 s are up.
    QCOMPARE(rig.messages(), QList<GuiMessage>{});
    rig.on_loop([&] { rig.clock.advance(0.1); });
    posted = rig.messages();
}

// Whether the monitor is paused, asked on the loop it lives on.
bool paused_on_loop(ControllerRig& rig, const std::shared_ptr<ProximityScanner>& monitor)
{
    bool paused = false;
    rig.on_loop([&] { paused = monitor->is_paused() && !monitor->is_running(); });
    return paused;
}

} // namespace

class TestCalibration : public QObject {
    Q_OBJECT

private slots:
    void threshold_from_samples_data();
    void threshold_from_samples();
    void no_sample_is_a_failure();
    void running_monitor_is_paused_and_stays_current();
    void handing_back_resumes_the_paused_monitor_data();
    void handing_back_resumes_the_paused_monitor();
    void nothing_is_locked_while_paused_data();
    void nothing_is_locked_while_paused();
    void failures_always_answer_data();
    void failures_always_answer();
};

void TestCalibration::threshold_from_samples_data()
{
    QTest::addColumn<Samples>("samples");
    QTest::addColumn<int>("threshold");
    QTest::addColumn<QString>("line");

    QTest::newRow("worked example: truncated, not floored")
        << Samples{-60, -65, -66} << -73 << u"[Core] Kalibracja gotowa. Próbki: 3, Średnia: -63.7, Nowy próg: -73"_s;
    QTest::newRow("one sample is its own mean")
        << Samples{-55} << -65 << u"[Core] Kalibracja gotowa. Próbki: 1, Średnia: -55.0, Nowy próg: -65"_s;
    QTest::newRow("clamped to the upper bound")
        << Samples{-28} << -40 << u"[Core] Kalibracja gotowa. Próbki: 1, Średnia: -28.0, Nowy próg: -40"_s;
    QTest::newRow("clamped to the lower bound")
        << Samples{-85, -86} << -90 << u"[Core] Kalibracja gotowa. Próbki: 2, Średnia: -85.5, Nowy próg: -90"_s;
    // 24 × -64 and one -63 average -63.96: logged as -64.0, truncated to -63.
    Samples many(24, -64);
    many << -63;
    QTest::newRow("logged mean and truncated mean differ")
        << many << -73 << u"[Core] Kalibracja gotowa. Próbki: 25, Średnia: -64.0, Nowy próg: -73"_s;
}

void TestCalibration::threshold_from_samples()
{
    QFETCH(Samples, samples);
    QFETCH(int, threshold);
    QFETCH(QString, line);

    CapturedStdout out;
    ControllerRig rig;
    QList<GuiMessage> posted;
    calibrate(rig, samples, posted);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(posted, (QList<GuiMessage>{CalibrationResult{true, threshold, QString()}}));
    QCOMPARE(out.lines(), (QStringList{u"[Core] Rozpoczynamy kalibracje dla: Phone"_s, line}));
    QCOMPARE(rig.ble.events(), events({"create 1", "start 1", "stop 1"}));
    QCOMPARE(rig.ble.running_scans(), 0);
}

void TestCalibration::no_sample_is_a_failure()
{
    CapturedStdout out;
    ControllerRig rig;
    QList<GuiMessage> posted;
    calibrate(rig, {}, posted);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(posted, (QList<GuiMessage>{CalibrationResult{false, std::nullopt, CALIBRATION_NO_SAMPLES}}));
    QCOMPARE(CALIBRATION_NO_SAMPLES, u"Zbyt słaby sygnał/Brak urządzenia"_s);
    QCOMPARE(out.lines(), QStringList{u"[Core] Rozpoczynamy kalibracje dla: Phone"_s});
}

void TestCalibration::running_monitor_is_paused_and_stays_current()
{
    ControllerRig rig;
    rig.controller->on_start_protection(u"Phone"_s, -70, 1.0);
    QTRY_COMPARE(rig.ble.events(), events({"create 1", "start 1"}));
    const auto monitor = rig.controller->scanner();

    QList<GuiMessage> posted;
    calibrate(rig, {-60}, posted);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(posted, (QList<GuiMessage>{CalibrationResult{true, -70, QString()}}));
    // The monitor's scan stopped before the calibration's started.
    QCOMPARE(rig.ble.events(), events({"create 1", "start 1", "stop 1", "create 2", "start 2", "stop 2"}));
    QCOMPARE(rig.controller->scanner(), monitor);
    bool running = true;
    rig.on_loop([&] { running = monitor->is_running(); });
    QVERIFY(!running);
    // Paused, waiting for the window to hand back what it shows.
    QVERIFY(paused_on_loop(rig, monitor));
}

// The window hands back what it shows after the result through the start
// of protection: the paused monitor goes on with it, and it is saved once.
void TestCalibration::handing_back_resumes_the_paused_monitor_data()
{
    QTest::addColumn<Samples>("samples");
    QTest::addColumn<QString>("target");
    QTest::addColumn<int>("threshold");
    QTest::addColumn<double>("timeout");

    // -50 calibrates to -60, which a reading of -61 is below and -70 is not.
    QTest::newRow("the calibrated threshold") << Samples{-50} << u"Phone"_s << -60 << 1.0;
    QTest::newRow("a failed calibration: what the window shows")
        << Samples{} << u"Phone"_s << -65 << 3.0;
    QTest::newRow("another device and delay shown meanwhile") << Samples{-50} << u"Watch"_s << -60 << 7.0;
}

void TestCalibration::handing_back_resumes_the_paused_monitor()
{
    QFETCH(Samples, samples);
    QFETCH(QString, target);
    QFETCH(int, threshold);
    QFETCH(double, timeout);

    ControllerRig rig;
    rig.controller->on_start_protection(u"Phone"_s, -70, 1.0);
    QTRY_COMPARE(rig.ble.events(), events({"create 1", "start 1"}));
    const auto monitor = rig.controller->scanner();
    rig.messages();

    // The calibration alone saves nothing.
    QVERIFY(QFile::remove(CONFIG_FILE));
    QList<GuiMessage> posted;
    calibrate(rig, samples, posted);
    QCOMPARE(posted.size(), 1);
    QVERIFY(!QFile::exists(CONFIG_FILE));

    rig.controller->on_start_protection(target, threshold, timeout);
    // Saved at once, as the window's start always was.
    QCOMPARE(read_file(CONFIG_FILE), format_config({target, threshold, timeout}));
    // The same monitor, with a scan of its own again; the paused one is not
    // stopped a second time.
    QTRY_COMPARE(rig.ble.events(),
                 events({"create 1", "start 1", "stop 1", "create 2", "start 2", "stop 2", "create 3", "start 3"}));
    QCOMPARE(rig.controller->scanner(), monitor);
    bool running = false;
    bool away = true;
    rig.on_loop([&] {
        running = monitor->is_running() && !monitor->is_paused();
        // Another name is not followed; the device handed back is, against
        // the threshold handed back.
        rig.ble.advertise(target == u"Phone"_s ? u"Watch"_s : u"Phone"_s, -95);
        away = monitor->is_away();
    });
    QVERIFY(running);
    QVERIFY(!away);
    rig.on_loop([&] {
        rig.ble.advertise(target, threshold - 1);
        away = monitor->is_away();
    });
    QVERIFY(away);

    // Once: nothing saves again while the resumed monitor runs on.
    QVERIFY(QFile::remove(CONFIG_FILE));
    rig.on_loop([&] { rig.clock.advance(30.0); });
    QVERIFY(!QFile::exists(CONFIG_FILE));
    // A second start is a start: a new monitor, saved again.
    rig.controller->on_start_protection(target, threshold, timeout);
    QVERIFY(rig.controller->scanner() != monitor);
    QCOMPARE(read_file(CONFIG_FILE), format_config({target, threshold, timeout}));
}

// While the monitor is paused nothing may lock: not a retry of a refused
// lock, not the watchdog, not a weak reading. Resumed, it locks again.
void TestCalibration::nothing_is_locked_while_paused_data()
{
    QTest::addColumn<int>("before");    // the device's reading before the calibration
    QTest::addColumn<double>("silent"); // then silent for this long
    QTest::addColumn<Samples>("samples");
    QTest::addColumn<int>("locks");     // asked for before the calibration

    QTest::newRow("a retry due during the pause") << -50 << 6.5 << Samples{} << 1;
    QTest::newRow("silence past the watchdog's limit") << -50 << 3.0 << Samples{} << 0;
}

void TestCalibration::nothing_is_locked_while_paused()
{
    QFETCH(int, before);
    QFETCH(double, silent);
    QFETCH(Samples, samples);
    QFETCH(int, locks);

    CapturedStdout out;
    std::atomic<int> refused{0};
    ControllerRig rig(ControllerRig::Loop::Started, {},
                      [&refused] { return std::make_unique<CountingLock>(refused, LockOutcome::failed); });
    rig.controller->on_start_protection(u"Phone"_s, -70, 1.0);
    QTRY_COMPARE(rig.ble.running_scans(), 1);
    const auto monitor = rig.controller->scanner();
    rig.on_loop([&] {
        rig.ble.advertise(u"Phone"_s, before);
        rig.clock.advance(silent);
    });
    QCOMPARE(refused.load(), locks);
    rig.messages();

    QList<GuiMessage> posted;
    calibrate(rig, samples, posted);
    QCOMPARE(posted.size(), 1);
    QVERIFY(paused_on_loop(rig, monitor));
    // However long the window takes to hand back.
    rig.on_loop([&] { rig.clock.advance(600.0); });
    QCOMPARE(refused.load(), locks);
    QCOMPARE(out.lines().filter(u"[Core] Ponowna próba blokady"_s), QStringList{});

    rig.controller->on_start_protection(u"Phone"_s, -70, 1.0);
    QTRY_COMPARE(rig.ble.running_scans(), 1);
    // The watchdog counts from the resume and locks once the silence is past
    // its limit; that refusal's retries start from the shortest pause.
    rig.on_loop([&] { rig.clock.advance(6.0); });
    QCOMPARE(refused.load(), locks);
    rig.on_loop([&] { rig.clock.advance(0.5); });
    QCOMPARE(refused.load(), locks + 1);
    QCOMPARE(out.lines().filter(u"ponowię blokadę za 5.0 s"_s).size(), locks + 1);
}

void TestCalibration::failures_always_answer_data()
{
    QTest::addColumn<bool>("with_monitor");
    QTest::addColumn<QString>("start_error");
    QTest::addColumn<QString>("stop_error");
    QTest::addColumn<QStringList>("lines");

    QTest::newRow("calibration scan does not start")
        << false << u"Adapter Bluetooth jest wyłączony"_s << QString()
        << QStringList{u"[Core] Rozpoczynamy kalibracje dla: Phone"_s,
                       u"Błąd kalibracji: Adapter Bluetooth jest wyłączony"_s};
    QTest::newRow("calibration scan does not stop")
        << false << QString() << u"org.bluez.Error.Failed"_s
        << QStringList{u"[Core] Rozpoczynamy kalibracje dla: Phone"_s, u"Błąd kalibracji: org.bluez.Error.Failed"_s};
    // Even the first step, stopping the monitor, answers the window.
    QTest::newRow("monitor does not stop")
        << true << QString() << u"org.bluez.Error.NotReady"_s
        << QStringList{u"Błąd kalibracji: org.bluez.Error.NotReady"_s};
}

void TestCalibration::failures_always_answer()
{
    QFETCH(bool, with_monitor);
    QFETCH(QString, start_error);
    QFETCH(QString, stop_error);
    QFETCH(QStringList, lines);

    CapturedStdout out;
    ControllerRig rig;
    if (with_monitor) {
        rig.controller->on_start_protection(u"Phone"_s, -70, 1.0);
        QTRY_COMPARE(rig.ble.running_scans(), 1);
        rig.messages();
    }
    if (!start_error.isNull())
        rig.ble.set_start_error(start_error);
    if (!stop_error.isNull())
        rig.ble.set_stop_error(stop_error);

    rig.controller->on_start_calibration(u"Phone"_s);
    rig.on_loop([&] { rig.clock.advance(5.0); });
    QCOMPARE(rig.messages(),
             (QList<GuiMessage>{CalibrationResult{false, std::nullopt, CALIBRATION_SCANNER_FAILED}}));
    QCOMPARE(out.lines(), lines);
}

QTEST_GUILESS_MAIN(TestCalibration)
#include "test_calibration.moc"
