#include "desktop/platform_environment.h"

#include <QTest>

using namespace korvane;

class TestPlatformEnvironment : public QObject {
    Q_OBJECT

private slots:
    void user_values_stand_data();
    void user_values_stand();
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
    QVERIFY(qEnvironmentVariableIsSet(name));
    QCOMPARE(qgetenv(name), after);
}

QTEST_GUILESS_MAIN(TestPlatformEnvironment)

#include "test_platform_environment.moc"
