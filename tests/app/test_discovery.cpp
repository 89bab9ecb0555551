/*
 * Checks how device names are gathered in two layers. device_names() is tested alone as a plain
 * function from the names seen to the names offered. Then a discovery is run through the
 * controller on a fake BLE backend, where the answer is posted from the worker loop and read back
 * with rig.messages(). Those tests wait for the expected backend events before they compare the
 * messages, because the request returns before the loop has done the work.
 */
#include "app/discovery.h"
#include "support/captured_stdout.h"
#include "support/controller_rig.h"

#include <QTest>

using namespace korvane;
using namespace Qt::StringLiterals;
using korvane::test::CapturedStdout;
using korvane::test::ControllerRig;
using korvane::test::events;

using Seen = QList<std::optional<QString>>;

class TestDiscovery : public QObject {
    Q_OBJECT

private slots:
    void names_are_distinct_and_in_code_point_order_data();
    void names_are_distinct_and_in_code_point_order();
    void discovery_posts_exactly_one_answer_data();
    void discovery_posts_exactly_one_answer();
    void discovery_leaves_the_monitor_running();
};

void TestDiscovery::names_are_distinct_and_in_code_point_order_data()
{
    QTest::addColumn<Seen>("seen");
    QTest::addColumn<QStringList>("names");

    // The expected order follows U+0041, U+005A, U+0061, U+0062, U+017B, so capital Z comes before
    // small a, and Ż comes last rather than beside Z.
    QTest::newRow("code points, not letters")
        << Seen{u"b"_s, u"A"_s, u"Ż"_s, u"a"_s, u"Z"_s} << QStringList{u"A"_s, u"Z"_s, u"a"_s, u"b"_s, u"Ż"_s};
    QTest::newRow("duplicates once, case kept apart")
        << Seen{u"Phone"_s, u"phone"_s, u"Phone"_s} << QStringList{u"Phone"_s, u"phone"_s};
    QTest::newRow("no name and empty name left out")
        << Seen{std::nullopt, u""_s, u"Watch"_s, std::nullopt} << QStringList{u"Watch"_s};
    // UTF-16 would put the emoji (a surrogate pair) before U+FF21.
    QTest::newRow("above U+FFFF after the rest of the BMP")
        << Seen{u"😀"_s, u"Ａ"_s, u"z"_s} << QStringList{u"z"_s, u"Ａ"_s, u"😀"_s};
    QTest::newRow("prefix first") << Seen{u"Phone 2"_s, u"Phone"_s} << QStringList{u"Phone"_s, u"Phone 2"_s};
    QTest::newRow("nothing named") << Seen{std::nullopt} << QStringList{};
    QTest::newRow("nothing seen") << Seen{} << QStringList{};
}

void TestDiscovery::names_are_distinct_and_in_code_point_order()
{
    QFETCH(Seen, seen);
    QFETCH(QStringList, names);
    QCOMPARE(device_names(seen), names);
}

void TestDiscovery::discovery_posts_exactly_one_answer_data()
{
    QTest::addColumn<DiscoveryResult>("result");
    QTest::addColumn<GuiMessage>("answer");
    QTest::addColumn<QStringList>("lines");

    // The backend's raw result still holds a repeat and a device without a name. The answer must
    // already be filtered and sorted, so b, none, A, b becomes A, b.
    QTest::newRow("devices found") << DiscoveryResult{std::nullopt, {u"b"_s, std::nullopt, u"A"_s, u"b"_s}}
                                   << GuiMessage{DeviceList{{u"A"_s, u"b"_s}}} << QStringList{};
    QTest::newRow("nothing named in range: no log line")
        << DiscoveryResult{std::nullopt, {std::nullopt}} << GuiMessage{DeviceList{{}}} << QStringList{};
    // Not an empty list, which the window would show as nothing nearby.
    const BleError failure(u"Usługa Bluetooth nie działa"_s, BleCause::no_service);
    // A name that arrives together with an error is dropped, and the error is the whole answer.
    QTest::newRow("failure: logged, the error with its cause")
        << DiscoveryResult{failure, {u"ignored"_s}} << GuiMessage{ScanFailed{failure}}
        << QStringList{u"Scan error: Usługa Bluetooth nie działa"_s};
}

void TestDiscovery::discovery_posts_exactly_one_answer()
{
    QFETCH(DiscoveryResult, result);
    QFETCH(GuiMessage, answer);
    QFETCH(QStringList, lines);

    CapturedStdout out;
    ControllerRig rig;
    rig.ble.set_discovery_result(result);
    rig.controller->on_scan_requested();
    QTRY_COMPARE(rig.ble.events(), events({"discover 5"}));
    // The event shows only that the discovery was asked for. This empty job lets the loop finish
    // what follows, so a second answer would be in the list compared next.
    rig.on_loop([] {});
    QCOMPARE(rig.messages(), QList<GuiMessage>{answer});
    QCOMPARE(out.lines(), lines);
}

void TestDiscovery::discovery_leaves_the_monitor_running()
{
    ControllerRig rig;
    rig.ble.set_discovery_result({std::nullopt, {u"Phone"_s}});
    rig.controller->on_start_protection(u"Phone"_s, -70, 1.0);
    rig.controller->on_scan_requested();
    // No "stop 1" may appear here: the discovery runs beside the scan.
    QTRY_COMPARE(rig.ble.events(), events({"create 1", "start 1", "discover 5"}));
    QCOMPARE(rig.ble.running_scans(), 1);
    rig.on_loop([&] { rig.ble.advertise(u"Phone"_s, -50); });
    // The list of devices comes first, then what the advertisement caused, which proves that the
    // scan still reports. The extra parentheses keep the macro from splitting at the commas.
    QCOMPARE(rig.messages(), (QList<GuiMessage>{DeviceList{{u"Phone"_s}},
                                                FollowedDevice{u"Phone"_s, QString(), false, false},
                                                LiveStatus{-50.0, -50, false}}));
}

QTEST_GUILESS_MAIN(TestDiscovery)
#include "test_discovery.moc"
