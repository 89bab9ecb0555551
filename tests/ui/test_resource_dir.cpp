/*
 * Checks which directory is picked to load images from, by building small trees in temporary
 * directories and comparing the returned path. One test hands choose_resource_directory both
 * candidates; the other gives resource_directory_of a bin directory alone and lets it work out the
 * rest. Qt Test runs each test once per row of the function with the same name plus _data, and
 * each run gets a fresh tree, so no row sees files left by another.
 */
#include "ui/resource_dir.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <utility>

using namespace korvane;

class TestResourceDir : public QObject {
    Q_OBJECT

private slots:
    void chooses_program_dir_only_with_an_image_data();
    void chooses_program_dir_only_with_an_image();
    void installed_tree_finds_its_data_beside_the_program_data();
    void installed_tree_finds_its_data_beside_the_program();
};

void TestResourceDir::chooses_program_dir_only_with_an_image_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<bool>("program_dir_chosen");

    // The null name means no file is created, so the directory exists but is empty and the
    // installed path must come back.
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
        // Opening for writing creates an empty file, so the choice has to follow from the file's
        // name, not from readable image content.
        QFile image(program_dir.filePath(file));
        QVERIFY(image.open(QIODevice::WriteOnly));
    }
    const QString installed = QStringLiteral("/opt/korvane/share/korvane");

    QCOMPARE(choose_resource_directory(program_dir.path(), installed),
             program_dir_chosen ? program_dir.path() : installed);
}

void TestResourceDir::installed_tree_finds_its_data_beside_the_program_data()
{
    QTest::addColumn<bool>("beside_program");
    QTest::addColumn<bool>("in_share");
    QTest::addColumn<QString>("chosen"); // "program", "share" or "fixed"

    QTest::newRow("build tree") << true << false << "program";
    QTest::newRow("build tree wins over share") << true << true << "program";
    QTest::newRow("installed under any prefix") << false << true << "share";
    QTest::newRow("nothing beside it") << false << false << "fixed";
}

void TestResourceDir::installed_tree_finds_its_data_beside_the_program()
{
    QFETCH(bool, beside_program);
    QFETCH(bool, in_share);
    QFETCH(QString, chosen);

    // A prefix as `cmake --install --prefix` or a package lays it out.
    QTemporaryDir prefix;
    QDir dir(prefix.path());
    // Both directories exist in each row, so only the presence of logo.png can tell the rows
    // apart; an empty share/korvane must still give the fixed directory.
    QVERIFY(dir.mkpath(QStringLiteral("bin")) && dir.mkpath(QStringLiteral("share/korvane")));
    const QString program_dir = dir.filePath(QStringLiteral("bin"));
    const QString share = dir.filePath(QStringLiteral("share/korvane"));
    for (const auto& [wanted, where] : {std::pair{beside_program, program_dir}, std::pair{in_share, share}}) {
        QFile image(QDir(where).filePath(QStringLiteral("logo.png")));
        // The short circuit keeps open() from running for an unwanted place, since opening would
        // create the file.
        QVERIFY(!wanted || image.open(QIODevice::WriteOnly));
    }

    const QString expected = chosen == QLatin1String("program") ? program_dir
                             : chosen == QLatin1String("share") ? share
                                                                : QStringLiteral(KORVANE_INSTALLED_DATA_DIR);
    QCOMPARE(resource_directory_of(program_dir), expected);
}

QTEST_MAIN(TestResourceDir)
#include "test_resource_dir.moc"
