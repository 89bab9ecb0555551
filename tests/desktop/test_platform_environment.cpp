/*
 * Checks how two helpers treat environment variables that the user may have set.
 * set_platform_defaults() is to fill in its variable where it is unset, so a user's value stands,
 * even an empty one; a PlatformOffTheSessionBus object instead overrides its variables whatever
 * they held and puts them back when it ends. Both tests set or unset the variable themselves
 * before they act, since the environment belongs to the whole process and keeps what an earlier
 * row left.
 */
#include "desktop/platform_environment.h"

#include <QTest>

#include <utility>

using namespace korvane;

class TestPlatformEnvironment : public QObject {
    Q_OBJECT

private slots:
    void user_values_stand_data();
    void user_values_stand();
    void platform_is_kept_off_the_session_bus_while_it_lives_data();
    void platform_is_kept_off_the_session_bus_while_it_lives();
};

void TestPlatformEnvironment::user_values_stand_data()
{
    QTest::addColumn<bool>("set");
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QByteArray>("after");

    QTest::newRow("unset") << false << QByteArray() << QByteArray("1");
    QTest::newRow("the user's own") << true << QByteArray("0") << QByteArray("0");
    QTest::newRow("set and empty") << true << QByteArray("") << QByteArray("");
}

void TestPlatformEnvironment::user_values_stand()
{
    QFETCH(bool, set);
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, after);

    const char* name = "QT_XCB_NO_MITSHM";
    if (set)
        QVERIFY(qputenv(name, before));
    else
        QVERIFY(qunsetenv(name));
    set_platform_defaults();
    // qgetenv() gives an empty array for an unset variable too, so this check is what tells "set
    // and empty" from a variable that was removed.
    QVERIFY(qEnvironmentVariableIsSet(name));
    QCOMPARE(qgetenv(name), after);
}

void TestPlatformEnvironment::platform_is_kept_off_the_session_bus_while_it_lives_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<bool>("set");
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QByteArray>("during");

    for (const auto& [name, during] : {std::pair{"QT_NO_XDG_DESKTOP_PORTAL", "1"}, {"QT_QPA_PLATFORMTHEME", "generic"}}) {
        QTest::addRow("%s unset", name) << QByteArray(name) << false << QByteArray() << QByteArray(during);
        // A theme that asks the bus would hold the start up all the same.
        QTest::addRow("%s the user's own", name) << QByteArray(name) << true << QByteArray("gtk3") << QByteArray(during);
        QTest::addRow("%s set and empty", name) << QByteArray(name) << true << QByteArray("") << QByteArray(during);
    }
}

void TestPlatformEnvironment::platform_is_kept_off_the_session_bus_while_it_lives()
{
    QFETCH(QByteArray, name);
    QFETCH(bool, set);
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, during);

    if (set)
        QVERIFY(qputenv(name.constData(), before));
    else
        QVERIFY(qunsetenv(name.constData()));
    {
        // The inner block ends its life before the checks below, which read what its destructor
        // put back.
        const PlatformOffTheSessionBus off;
        QCOMPARE(qgetenv(name.constData()), during);
    }
    // As it was, for the programs started later.
    QCOMPARE(qEnvironmentVariableIsSet(name.constData()), set);
    QCOMPARE(qgetenv(name.constData()), before);
}

QTEST_GUILESS_MAIN(TestPlatformEnvironment)

#include "test_platform_environment.moc"
