#include "ui/resource_dir.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace korvane;

class TestResourceDir : public QObject {
    Q_OBJECT

private slots:
    void chooses_program_dir_only_with_an_image_data();
    void chooses_program_dir_only_with_an_image();
};

void TestResourceDir::chooses_program_dir_only_with_an_image_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<bool>("program_dir_chosen");

    QTest::newRow("nothing") << QString() << false;
    QTest::newRow("unrelated file") << QStringLiteral("config.json") << false;
    QTest::newRow("logo.png") << QStringLiteral("logo.png") << true;
    QTest::newRow("logo.ico") << QStringLiteral("logo.ico") << true;
    QTest::newRow("laptop.png") << QStringLiteral("laptop.png") << true;
    QTest::newRow("bieg_lewo.png") << QStringLiteral("bieg_lewo.png") << true;
    QTest::newRow("bieg_prawo.png") << QStringLiteral("bieg_prawo.png") << true;
}

void TestResourceDir::chooses_program_dir_only_with_an_image()
{
    QFETCH(QString, file);
    QFETCH(bool, program_dir_chosen);

    QTemporaryDir program_dir;
    QVERIFY(program_dir.isValid());
    if (!file.isEmpty()) {
        QFile image(program_dir.filePath(file));
        QVERIFY(image.open(QIODevice::WriteOnly));
    }
    const QString installed = QStringLiteral("/opt/korvane/share/korvane");

    QCOMPARE(choose_resource_directory(program_dir.path(), installed),
             program_dir_chosen ? program_dir.path() : installed);
}

QTEST_MAIN(TestResourceDir)
#include "test_resource_dir.moc"
