// The users of a backend's session: who receives an advertisement, and how
// waiting starts are settled. A listener may stop or remove users, its own
// included, while an advertisement is being handed out.
#include "ble/session_users.h"

#include <QTest>

#include <vector>

using namespace korvane;

namespace {

// The listeners below ignore the advertisement itself, so the tests compare who was called and
// with which device, not this name or signal strength.
const Advertisement advertisement{QStringLiteral("Mój telefon"), -50};

} // namespace

// A test builds its own SessionUsers, so cases share nothing but the constant above, and no
// Bluetooth backend has to run.
class TestSessionUsers : public QObject {
    Q_OBJECT

private slots:
    void only_started_users_receive();
    void a_listener_may_remove_users_while_called();
    void settling_starts_or_not_the_waiting_users_data();
    void settling_starts_or_not_the_waiting_users();
    void a_user_stopped_while_waiting_is_not_settled();
};

void TestSessionUsers::only_started_users_receive()
{
    SessionUsers users;
    std::vector<QString> heard;
    const auto started = users.add([&](const QString& device, const Advertisement&) { heard.push_back(device); });
    // The idle listener records a word of its own, so a wrong delivery to it would show up in
    // heard.
    const auto idle = users.add([&](const QString&, const Advertisement&) { heard.push_back(QStringLiteral("idle")); });
    QVERIFY(!users.any_started());
    users.set_started(started, true);
    QVERIFY(users.any_started());
    QVERIFY(users.is_started(started));
    QVERIFY(!users.is_started(idle));

    users.deliver(QStringLiteral("dev"), advertisement);
    QCOMPARE(heard, std::vector<QString>{QStringLiteral("dev")});

    // Stopping does not remove the user: it stays registered, yet the second delivery leaves heard
    // at one entry.
    users.set_started(started, false);
    users.deliver(QStringLiteral("dev"), advertisement);
    QCOMPARE(heard.size(), size_t(1));
    QVERIFY(!users.any_started());
}

void TestSessionUsers::a_listener_may_remove_users_while_called()
{
    SessionUsers users;
    std::vector<int> calls;
    // The ids are declared before the listeners because the first lambda captures them by
    // reference. Both are filled in by add() before deliver() runs, so the 0 is not what gets
    // removed.
    SessionUsers::Id first = 0;
    SessionUsers::Id second = 0;
    // The first one removes itself and the second one: the second one must
    // not be called, and nothing freed may be touched.
    first = users.add([&](const QString&, const Advertisement&) {
        calls.push_back(1);
        QVERIFY(users.remove(first));
        QVERIFY(users.remove(second));
    });
    second = users.add([&](const QString&, const Advertisement&) { calls.push_back(2); });
    users.set_started(first, true);
    users.set_started(second, true);

    users.deliver(QStringLiteral("dev"), advertisement);
    // Both users were started when the delivery began. Getting {1} also fixes the order: had the
    // second been called first, calls would hold a 2 as well.
    QCOMPARE(calls, std::vector<int>{1});
    QVERIFY(!users.contains(first));
    QVERIFY(!users.contains(second));
    QVERIFY(!users.remove(first));
    QVERIFY(!users.any_started());
}

void TestSessionUsers::settling_starts_or_not_the_waiting_users_data()
{
    QTest::addColumn<bool>("succeeded");
    QTest::newRow("the discovery started") << true;
    QTest::newRow("the discovery failed") << false;
}

void TestSessionUsers::settling_starts_or_not_the_waiting_users()
{
    QFETCH(bool, succeeded);
    SessionUsers users;
    // Empty listeners are enough here, since nothing is delivered in this test.
    const auto waiting = users.add({});
    const auto running = users.add({});
    const auto idle = users.add({});
    users.set_started(running, true);
    int completed = 0;
    // The same user waits twice, and both completions must be kept: one user, two entries in
    // settled.
    users.wait(waiting, [&](const BleError&) { ++completed; });
    users.wait(waiting, [&](const BleError&) { ++completed; });
    QVERIFY(users.any_waiting());

    // The completions are handed back for the caller to run. If settle_waiting() ran them too,
    // completed would end above 2.
    auto settled = users.settle_waiting(succeeded);
    QCOMPARE(settled.size(), size_t(2));
    for (auto& done : settled)
        done(std::nullopt);
    QCOMPARE(completed, 2);
    QVERIFY(!users.any_waiting());
    QCOMPARE(users.is_started(waiting), succeeded);
    // Users that did not wait keep what they were.
    QVERIFY(users.is_started(running));
    QVERIFY(!users.is_started(idle));
    QVERIFY(users.settle_waiting(succeeded).empty());
}

void TestSessionUsers::a_user_stopped_while_waiting_is_not_settled()
{
    SessionUsers users;
    const auto id = users.add({});
    int completed = 0;
    users.wait(id, [&](const BleError&) { ++completed; });
    // Taking the completions out ends the wait, so the later settle_waiting(true) neither returns
    // them nor starts the user.
    auto taken = users.take_waiting(id);
    QCOMPARE(taken.size(), size_t(1));
    QVERIFY(!users.any_waiting());
    QVERIFY(users.settle_waiting(true).empty());
    QVERIFY(!users.is_started(id));
    QCOMPARE(completed, 0);
    // Unknown users have nothing to give and cannot wait.
    QVERIFY(users.take_waiting(id + 100).empty());
    users.wait(id + 100, [&](const BleError&) { ++completed; });
    QVERIFY(!users.any_waiting());
}

QTEST_GUILESS_MAIN(TestSessionUsers)
#include "test_session_users.moc"
