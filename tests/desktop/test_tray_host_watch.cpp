// The tray host watch against a watcher served from this process on a
// private session bus: one that answers as it is told, comes, goes, and
// announces hosts.
#include "desktop/tray_host_watch.h"
#include "support/dbus_mock_template.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QTest>

using namespace korvane;
using namespace korvane::test;

namespace {

// Needed only for the signals sent by announce(); the watcher itself does not check which
// interface a call names.
const QString watcher_interface = QStringLiteral("org.kde.StatusNotifierWatcher");

// Answers Properties.Get for IsStatusNotifierHostRegistered with `value`, as
// a variant or, when `bare`, without one.
class Watcher final : public QDBusVirtualObject {
public:
    QVariant value = true;
    bool bare = false;

    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override
    {
        // Only the member name is looked at, so a Get for any property receives the same answer.
        // Returning false makes QtDBus reply to other calls with an error.
        if (message.member() != QLatin1String("Get"))
            return false;
        // A D-Bus property reply holds its value inside a variant, hence the QDBusVariant wrapper.
        // The bare form sends the value directly, which gives the reply another signature.
        const QVariant answer = bare ? value : QVariant::fromValue(QDBusVariant(value));
        connection.send(message.createReply(QVariantList{answer}));
        return true;
    }
};

struct Rig {
    PrivateBus bus{PrivateBus::Type::session};
    // A second named connection makes the watcher and the watch separate peers on the bus,
    // although both live in this process.
    QDBusConnection peer = bus.connect(QStringLiteral("watcher-side"));
    Watcher watcher;
    QList<bool> seen;
    std::unique_ptr<TrayHostWatch> watch;

    ~Rig()
    {
        // The watch goes first, since it uses one of these connections and its callback writes to
        // `seen`. The names are global to the process, so they must be released before the next
        // rig uses them again.
        watch.reset();
        QDBusConnection::disconnectFromBus(QStringLiteral("watcher-side"));
        QDBusConnection::disconnectFromBus(QStringLiteral("watch-side"));
    }

    bool serve()
    {
        // The object is registered before the service name, so that whoever sees the name appear
        // can already get an answer. leave() undoes this in the opposite order.
        return peer.registerVirtualObject(TrayHostWatch::watcher_path, &watcher)
               && peer.registerService(TrayHostWatch::watcher_service);
    }
    void leave()
    {
        peer.unregisterService(TrayHostWatch::watcher_service);
        peer.unregisterObject(TrayHostWatch::watcher_path);
    }
    void start()
    {
        // Each answer is appended, so `seen` is the history of what the watch reported, not only
        // its latest state.
        watch = std::make_unique<TrayHostWatch>(bus.connect(QStringLiteral("watch-side")),
                                                [this](bool host) { seen << host; });
    }
    bool announce(const QString& signal)
    {
        return peer.send(QDBusMessage::createSignal(TrayHostWatch::watcher_path, watcher_interface, signal));
    }
};

} // namespace

class TestTrayHostWatch : public QObject {
    Q_OBJECT

private slots:
    void first_answer_data();
    void first_answer();
    void no_session_bus_means_no_host();
    void a_watcher_that_comes_later_is_heard();
    void a_watcher_that_goes_takes_the_host_with_it();
    void a_host_that_registers_later_is_heard();
};

void TestTrayHostWatch::first_answer_data()
{
    QTest::addColumn<bool>("served");
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<bool>("bare");
    QTest::addColumn<bool>("host");

    QTest::newRow("no watcher") << false << QVariant() << false << false;
    QTest::newRow("a host") << true << QVariant(true) << false << true;
    QTest::newRow("no host") << true << QVariant(false) << false << false;
    // Only a real boolean counts. QVariant::toBool would turn both "true" and 1 into true, so this
    // row and the next catch a watch that converts the value.
    QTest::newRow("a word for yes") << true << QVariant(QStringLiteral("true")) << false << false;
    QTest::newRow("a number for yes") << true << QVariant(1) << false << false;
    QTest::newRow("not in a variant") << true << QVariant(true) << true << false;
}

void TestTrayHostWatch::first_answer()
{
    QFETCH(bool, served);
    QFETCH(QVariant, value);
    QFETCH(bool, bare);
    QFETCH(bool, host);

    Rig rig;
    QVERIFY2(rig.bus.ok(), qPrintable(rig.bus.error()));
    rig.watcher.value = value;
    rig.watcher.bare = bare;
    if (served)
        QVERIFY(rig.serve());
    rig.start();
    // The answer arrives through the event loop, which also has to run the watcher's side; this
    // macro keeps it turning until the condition holds or ten seconds pass.
    QTRY_COMPARE_WITH_TIMEOUT(rig.seen.size(), 1, 10000);
    QCOMPARE(rig.seen.first(), host);
    QCOMPARE(rig.watch->host(), std::optional<bool>(host));
}

void TestTrayHostWatch::no_session_bus_means_no_host()
{
    QList<bool> seen;
    const TrayHostWatch watch(QDBusConnection(QStringLiteral("never connected")), [&seen](bool host) { seen << host; });
    // The callback must not run inside the constructor, even when the outcome is already certain;
    // the single false comes later from the event loop.
    QVERIFY(seen.isEmpty());
    QTRY_COMPARE_WITH_TIMEOUT(seen, QList<bool>{false}, 10000);
}

void TestTrayHostWatch::a_watcher_that_comes_later_is_heard()
{
    Rig rig;
    QVERIFY2(rig.bus.ok(), qPrintable(rig.bus.error()));
    rig.start();
    // Waiting for the first false before serving makes sure that the later true comes from the
    // watcher's arrival and not from the first question.
    QTRY_COMPARE_WITH_TIMEOUT(rig.seen, QList<bool>{false}, 10000);
    QVERIFY(rig.serve());
    QTRY_COMPARE_WITH_TIMEOUT(rig.seen, (QList<bool>{false, true}), 10000);
}

void TestTrayHostWatch::a_watcher_that_goes_takes_the_host_with_it()
{
    Rig rig;
    QVERIFY2(rig.bus.ok(), qPrintable(rig.bus.error()));
    QVERIFY(rig.serve());
    rig.start();
    QTRY_COMPARE_WITH_TIMEOUT(rig.seen, QList<bool>{true}, 10000);
    // The service name leaves the bus without any host signal, so its disappearance alone has to
    // produce the false.
    rig.leave();
    QTRY_COMPARE_WITH_TIMEOUT(rig.seen, (QList<bool>{true, false}), 10000);
    // And back, as a panel that restarts.
    QVERIFY(rig.serve());
    QTRY_COMPARE_WITH_TIMEOUT(rig.seen, (QList<bool>{true, false, true}), 10000);
}

void TestTrayHostWatch::a_host_that_registers_later_is_heard()
{
    Rig rig;
    QVERIFY2(rig.bus.ok(), qPrintable(rig.bus.error()));
    // Here the watcher is present from the start but has no host, unlike the tests where the
    // service itself comes or goes.
    rig.watcher.value = false;
    QVERIFY(rig.serve());
    rig.start();
    QTRY_COMPARE_WITH_TIMEOUT(rig.seen, QList<bool>{false}, 10000);
    // The value changes before the signal is sent, so a watch that asks again on hearing it gets
    // the new answer. The same order is kept for the unregistering below.
    rig.watcher.value = true;
    QVERIFY(rig.announce(QStringLiteral("StatusNotifierHostRegistered")));
    QTRY_COMPARE_WITH_TIMEOUT(rig.seen, (QList<bool>{false, true}), 10000);
    rig.watcher.value = false;
    QVERIFY(rig.announce(QStringLiteral("StatusNotifierHostUnregistered")));
    QTRY_COMPARE_WITH_TIMEOUT(rig.seen, (QList<bool>{false, true, false}), 10000);
}

// The bus traffic needs an event loop but no display, so a core application is enough.
QTEST_GUILESS_MAIN(TestTrayHostWatch)
#include "test_tray_host_watch.moc"
