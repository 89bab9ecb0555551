#include "handover/gui_queue.h"

#include <QTest>
#include <QThread>

#include <atomic>

using namespace korvane;

Q_DECLARE_METATYPE(QList<GuiMessage>)

namespace {

QList<GuiMessage> drain(GuiQueue& queue)
{
    QList<GuiMessage> taken;
    while (auto message = queue.take())
        taken << *message;
    return taken;
}

GuiMessage reading(int rssi)
{
    return LiveStatus{double(rssi), rssi, false};
}

} // namespace

class TestGuiQueue : public QObject {
    Q_OBJECT

private slots:
    void live_status_keeps_only_the_newest_in_a_row_data();
    void live_status_keeps_only_the_newest_in_a_row();
    void wakes_once_until_drained();
    void wake_set_on_a_waiting_queue_runs_at_once();
    void other_messages_wake_past_readings_data();
    void other_messages_wake_past_readings();
    void puts_from_many_threads_wake_a_drained_reader();
};

void TestGuiQueue::live_status_keeps_only_the_newest_in_a_row_data()
{
    QTest::addColumn<QList<GuiMessage>>("put");
    QTest::addColumn<QList<GuiMessage>>("taken");

    const GuiMessage locked = LiveStatus{0, 0, true};
    const GuiMessage names = GuiMessage{DeviceList{{QStringLiteral("A")}}};
    const GuiMessage failed = LockFailed{};
    QTest::newRow("a burst of readings") << QList<GuiMessage>{reading(-50), reading(-60), reading(-70)}
                                         << QList<GuiMessage>{reading(-70)};
    QTest::newRow("readings, then the lock") << QList<GuiMessage>{reading(-80), reading(-81), locked}
                                             << QList<GuiMessage>{locked};
    QTest::newRow("the lock, then a reading") << QList<GuiMessage>{locked, reading(-40)}
                                              << QList<GuiMessage>{reading(-40)};
    // Another kind between them keeps both sides, in order.
    QTest::newRow("a failed lock between readings") << QList<GuiMessage>{reading(-80), failed, reading(-81)}
                                                    << QList<GuiMessage>{reading(-80), failed, reading(-81)};
    QTest::newRow("a stop and start between readings")
        << QList<GuiMessage>{reading(-50), names, reading(-51), reading(-52), names}
        << QList<GuiMessage>{reading(-50), names, reading(-52), names};
    QTest::newRow("other kinds in a row all stay") << QList<GuiMessage>{names, names, failed, failed}
                                                   << QList<GuiMessage>{names, names, failed, failed};
}

void TestGuiQueue::live_status_keeps_only_the_newest_in_a_row()
{
    QFETCH(QList<GuiMessage>, put);
    QFETCH(QList<GuiMessage>, taken);

    GuiQueue queue;
    for (const GuiMessage& message : put)
        queue.put(message);
    QCOMPARE(drain(queue), taken);
}

void TestGuiQueue::wakes_once_until_drained()
{
    GuiQueue queue;
    int wakes = 0;
    queue.set_wake([&wakes] { ++wakes; });
    QCOMPARE(wakes, 0);

    queue.put(GuiMessage{DeviceList{{QStringLiteral("A")}}});
    queue.put(LockFailed{});
    QCOMPARE(wakes, 1);
    // Taking some is not enough: the reader has not seen the queue empty.
    QVERIFY(queue.take());
    queue.put(GuiMessage{LockUnconfirmed{}});
    QCOMPARE(wakes, 1);
    QCOMPARE(drain(queue).size(), 2);

    queue.put(GuiMessage{LockUnconfirmed{}});
    QCOMPARE(wakes, 2);

    // Without a wake-up, messages still queue.
    queue.set_wake({});
    drain(queue);
    queue.put(GuiMessage{LockUnconfirmed{}});
    QCOMPARE(wakes, 2);
    QCOMPARE(drain(queue).size(), 1);
}

void TestGuiQueue::wake_set_on_a_waiting_queue_runs_at_once()
{
    GuiQueue queue;
    queue.put(GuiMessage{LockUnconfirmed{}});
    int wakes = 0;
    queue.set_wake([&wakes] { ++wakes; });
    QCOMPARE(wakes, 1);
    queue.put(GuiMessage{DeviceList{{QStringLiteral("A")}}});
    QCOMPARE(wakes, 1);
}

void TestGuiQueue::other_messages_wake_past_readings_data()
{
    QTest::addColumn<QList<GuiMessage>>("put");
    QTest::addColumn<int>("wakes");
    QTest::addColumn<bool>("only_readings");

    const GuiMessage locked = LiveStatus{0, 0, true};
    const GuiMessage names = GuiMessage{DeviceList{{QStringLiteral("A")}}};
    const GuiMessage failed = LockFailed{};
    QTest::newRow("nothing") << QList<GuiMessage>{} << 0 << false;
    QTest::newRow("readings alone") << QList<GuiMessage>{reading(-50), reading(-51), reading(-52)} << 1 << true;
    // The reader may be letting the readings wait: the lock must not.
    QTest::newRow("readings, then the lock") << QList<GuiMessage>{reading(-80), reading(-81), locked} << 2 << false;
    QTest::newRow("a failed lock between readings")
        << QList<GuiMessage>{reading(-80), failed, reading(-81), names} << 2 << false;
    // The first wake-up was already for a message that may not wait.
    QTest::newRow("another kind first") << QList<GuiMessage>{names, reading(-50), failed} << 1 << false;
    QTest::newRow("the lock, then a reading") << QList<GuiMessage>{locked, reading(-40)} << 1 << true;
}

void TestGuiQueue::other_messages_wake_past_readings()
{
    QFETCH(QList<GuiMessage>, put);
    QFETCH(int, wakes);
    QFETCH(bool, only_readings);

    GuiQueue queue;
    int woken = 0;
    queue.set_wake([&woken] { ++woken; });
    for (const GuiMessage& message : put)
        queue.put(message);
    QCOMPARE(woken, wakes);
    QCOMPARE(queue.only_readings(), only_readings);
    // Drained, the next message of any kind wakes the reader again.
    drain(queue);
    QVERIFY(!queue.only_readings());
    queue.put(reading(-60));
    QCOMPARE(woken, wakes + 1);
    queue.put(LockFailed{});
    QCOMPARE(woken, wakes + 2);
}

// Whatever the interleaving, a message is never left behind unnoticed: a
// reader that drains at each wake-up ends with everything.
void TestGuiQueue::puts_from_many_threads_wake_a_drained_reader()
{
    GuiQueue queue;
    std::atomic<int> wakes{0};
    queue.set_wake([&wakes] { ++wakes; });
    constexpr int threads = 4;
    constexpr int per_thread = 2000;
    std::atomic<int> taken{0};
    std::atomic<bool> done{false};
    QThread* reader = QThread::create([&] {
        int seen_wakes = 0;
        while (!done.load() || seen_wakes != wakes.load()) {
            if (wakes.load() == seen_wakes) {
                QThread::yieldCurrentThread();
                continue;
            }
            seen_wakes = wakes.load();
            while (queue.take())
                ++taken;
        }
    });
    reader->start();
    QList<QThread*> writers;
    for (int t = 0; t < threads; ++t) {
        writers << QThread::create([&queue] {
            for (int i = 0; i < per_thread; ++i)
                queue.put(GuiMessage{DeviceList{{QStringLiteral("A")}}});
        });
        writers.last()->start();
    }
    for (QThread* writer : writers) {
        QVERIFY(writer->wait(30000));
        delete writer;
    }
    done = true;
    QVERIFY(reader->wait(30000));
    delete reader;
    QCOMPARE(taken.load(), threads * per_thread);
    QVERIFY(queue.empty());
}

QTEST_GUILESS_MAIN(TestGuiQueue)
#include "test_gui_queue.moc"
