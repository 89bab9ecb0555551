/*
 * Drives save_config and load_config against real files and compares exact bytes, loaded values
 * and the lines logged to stdout. Most tests are table driven: a method ending in _data fills the
 * rows and its namesake runs once per row. All rows share one temporary directory, which init
 * enters and clears of the settings entry, and which cleanup leaves again. Stdout is captured
 * around the call under test, so silence on success is checked as strictly as the message on
 * failure. The tests for odd files and malformed content load through a bounded call, because a
 * wrong load there could hang or eat memory.
 */
#include "settings/settings.h"
#include "support/bounded_call.h"
#include "support/captured_stdout.h"
#include "support/file_size_limit.h"
#include "support/unwritable_directory.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

using namespace korvane;
using korvane::test::call_bounded;
using korvane::test::CapturedStdout;
using korvane::test::FileSizeLimit;
using korvane::test::UnwritableDirectory;

namespace {

// The marker for a file that can't be opened is not valid JSON, so it can't pass for expected
// settings. An empty file gives an empty array and stays distinct from a missing one.
QByteArray read_file(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return "<missing>";
    return file.readAll();
}

// QVERIFY and QCOMPARE return from this helper only: the test is marked failed, but the caller
// runs on. The file is closed when the local goes out of scope, so buffered bytes reach it before
// the caller loads it.
void write_file(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), bytes.size());
}

// Whatever stands under the name, a directory included.
void remove_entry(const QString& path)
{
    const QByteArray name = QFile::encodeName(path);
    // unlink removes a file, a FIFO or a symlink itself, not what the link points to, but it
    // refuses a directory. rmdir then takes that, provided it is empty. With nothing under the
    // name both calls fail, and that is ignored.
    if (::unlink(name.constData()) != 0)
        ::rmdir(name.constData());
}

// Polish for "Error reading config: ". The tests compare user-visible text, so a change of wording
// in the program has to be made here too.
const QString read_error = QStringLiteral("Błąd czytania configu: ");

// Each line is a read error that says what went wrong and ends as expected
// (an empty ending accepts any message).
void verify_read_errors(const QStringList& lines, const QStringList& endings)
{
    // Comes first because QCOMPARE returns on a mismatch, which keeps endings[i] in range below.
    QCOMPARE(lines.size(), endings.size());
    for (int i = 0; i < lines.size(); ++i) {
        QVERIFY2(lines[i].startsWith(read_error), qPrintable(lines[i]));
        QVERIFY2(lines[i].endsWith(endings[i]), qPrintable(lines[i]));
        // Strictly longer than the prefix: a bare prefix would pass both checks above when the
        // expected ending is empty.
        QVERIFY2(lines[i].size() > read_error.size(), "the line says what went wrong");
    }
}

// Loads on a thread of its own: whatever the file is, the load must return
// within seconds and without taking much memory.
LoadedSettings load_bounded()
{
    LoadedSettings loaded;
    // The lambda fills the local by reference, so the call must be done with it before this
    // function returns. The last argument is 256 MiB, far above what a 64 KiB settings file needs.
    call_bounded([&loaded] { loaded = load_config(); }, 10000, 256 * 1024 * 1024);
    return loaded;
}

// What may stand under the settings file's name.
enum class Entry { file, fifo, link_to_dev_zero, directory, dangling_link, link_to_file };

// The two points at which a save can break: before a new file can be created in the directory, and
// while its content is being written.
enum class SaveFault { unwritable_directory, write_fails_after_opening };

// 53 bytes, with the closing brace last. The padding helper inserts before that brace, and the
// truncation rows rely on no shorter prefix being valid JSON, so trailing blanks or a newline here
// would break both.
const QByteArray valid_config = R"({"target": "Phone", "threshold": -70, "timeout": 1.0})";

} // namespace

// QTest keeps column values by their meta-type, so both enums must be known to it before addColumn
// and QFETCH can use them.
Q_DECLARE_METATYPE(Entry)
Q_DECLARE_METATYPE(SaveFault)

class TestSettings : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls init and cleanup around each data row, not just around each test function, so
    // one row's settings file is gone before the next row starts.
    void init();
    void cleanup();

    void writes_exact_bytes_data();
    void writes_exact_bytes();
    void names_read_back_unchanged_data();
    void names_read_back_unchanged();
    void same_values_write_same_bytes();
    void extra_keys_ignored_then_dropped();
    void loading_data();
    void loading();
    void several_devices_write_exact_bytes_data();
    void several_devices_write_exact_bytes();
    void reading_targets_data();
    void reading_targets();
    void reads_only_small_regular_files_data();
    void reads_only_small_regular_files();
    void malformed_content_data();
    void malformed_content();
    void mutated_content_never_yields_unusable_values();
    void failed_save_keeps_old_file_data();
    void failed_save_keeps_old_file();

private:
    // Lives as long as the test object, so a file left under another name than the settings file's
    // would be seen by later rows.
    QTemporaryDir dir_;
    QString previous_dir_;
};

// Saves and loads that are given no path act on the current directory, so the move into the
// temporary one also keeps the tests off a real settings file. The entry is removed by
// remove_entry because the row before may have left a FIFO or a directory there.
void TestSettings::init()
{
    // The settings file lives in the working directory.
    previous_dir_ = QDir::currentPath();
    QVERIFY(QDir::setCurrent(dir_.path()));
    remove_entry(CONFIG_FILE);
}

void TestSettings::cleanup()
{
    // The process must not stay inside the temporary directory, which is deleted together with the
    // test object.
    QDir::setCurrent(previous_dir_);
}

void TestSettings::writes_exact_bytes_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<int>("threshold");
    QTest::addColumn<double>("timeout");
    QTest::addColumn<QByteArray>("bytes");

    QTest::newRow("defaults") << "Phone" << -70 << 1.0 << QByteArray(R"({"target": "Phone", "threshold": -70, "timeout": 1.0})");
    // A whole number of seconds is still written with a decimal part: 10.0 gives "10.0", not "10".
    QTest::newRow("ten seconds keeps its point")
        << "Watch" << -90 << 10.0 << QByteArray(R"({"target": "Watch", "threshold": -90, "timeout": 10.0})");
    QTest::newRow("fractional delay") << "W" << -40 << 2.5 << QByteArray(R"({"target": "W", "threshold": -40, "timeout": 2.5})");
    QTest::newRow("letters outside ASCII as lowercase escapes")
        << QStringLiteral("Zegarek Żółw") << -55 << 3.0
        << QByteArray(R"({"target": "Zegarek \u017b\u00f3\u0142w", "threshold": -55, "timeout": 3.0})");
    // U+1F600 less 0x10000 is 0xF600. Its upper ten bits, 0x3D, give 0xD83D and its lower ten,
    // 0x200, give 0xDE00, hence the two escapes.
    QTest::newRow("above U+FFFF as a surrogate pair")
        << QStringLiteral("Mój 😀") << -70 << 1.0
        << QByteArray(R"({"target": "M\u00f3j \ud83d\ude00", "threshold": -70, "timeout": 1.0})");
    // The input is an ordinary literal, so it holds the real control characters. The expected
    // bytes are a raw literal, so there the backslashes are part of the file.
    QTest::newRow("short escapes")
        << QStringLiteral("a\"b\\c\bd\fe\nf\rg\th") << -70 << 1.0
        << QByteArray(R"({"target": "a\"b\\c\bd\fe\nf\rg\th", "threshold": -70, "timeout": 1.0})");
    // DEL (0x7f) is escaped although JSON does not require it, while its neighbour "~" (0x7e) and
    // the slash are written as they are.
    QTest::newRow("other control characters and DEL")
        << QString::fromUtf16(u"x\u0001y\u001fz\u007f~ /") << -70 << 1.0
        << QByteArray(R"({"target": "x\u0001y\u001fz\u007f~ /", "threshold": -70, "timeout": 1.0})");
    QTest::newRow("empty name") << QString() << -70 << 1.0 << QByteArray(R"({"target": "", "threshold": -70, "timeout": 1.0})");
}

void TestSettings::writes_exact_bytes()
{
    QFETCH(QString, target);
    QFETCH(int, threshold);
    QFETCH(double, timeout);
    QFETCH(QByteArray, bytes);

    CapturedStdout out;
    // The device list is left out here, and the expected bytes accordingly have no "targets" key.
    QVERIFY(save_config({target, threshold, timeout}));
    QCOMPARE(read_file(CONFIG_FILE), bytes);
    QCOMPARE(out.lines(), QStringList{});
}

void TestSettings::names_read_back_unchanged_data()
{
    QTest::addColumn<QString>("target");
    QTest::newRow("ASCII") << QStringLiteral("Phone");
    QTest::newRow("Polish letters") << QStringLiteral("Zegarek Żółw ĄĘŚĆŃ");
    QTest::newRow("above U+FFFF") << QStringLiteral("Mój 😀 telefon 𝄞");
    QTest::newRow("quotes, backslashes, controls") << QString::fromUtf16(u"\"q\" \\ \t\n\u0001\u007f");
}

// Saves a name and loads it again, which shows that the escapes written are the ones the reader
// undoes. The ASCII check in between makes sure the name did not simply go through as raw UTF-8.
void TestSettings::names_read_back_unchanged()
{
    QFETCH(QString, target);

    CapturedStdout out;
    QVERIFY(save_config({target, -63, 7.0}));
    const QByteArray bytes = read_file(CONFIG_FILE);
    // A byte of 0x80 or more fails either way: as a negative number where char is signed, or as
    // one above 0x7e where it is not.
    for (char byte : bytes)
        QVERIFY2(byte >= 0x20 && byte <= 0x7e, "the file is printable ASCII");

    const LoadedSettings loaded = load_config();
    // The threshold is saved as the integer -63 and loaded as the double -63.0. The parentheses
    // keep the commas inside the braces from splitting the macro's arguments.
    QCOMPARE(loaded, (LoadedSettings{target, -63.0, 7.0}));
    QCOMPARE(out.lines(), QStringList{});
}

void TestSettings::same_values_write_same_bytes()
{
    QVERIFY(save_config({QStringLiteral("Phone"), -70, 1.0}));
    const QByteArray first = read_file(CONFIG_FILE);
    // The second save meets an existing file, so this covers replacing as well as creating. The
    // listing below includes hidden files, so a leftover temporary file with a leading dot would
    // show up too.
    QVERIFY(save_config({QStringLiteral("Phone"), -70, 1.0}));
    QCOMPARE(read_file(CONFIG_FILE), first);
    // Nothing is left behind beside the file.
    QCOMPARE(QDir().entryList(QDir::Files | QDir::Hidden), QStringList{CONFIG_FILE});
}

// Unknown keys cause no log line on loading. They vanish on the next save because the file is
// written anew from the values passed in, not merged with what was there.
void TestSettings::extra_keys_ignored_then_dropped()
{
    write_file(CONFIG_FILE, R"({"theme": "dark", "target": "Watch", "threshold": -80, "timeout": 4.0, "x": [1]})");
    CapturedStdout out;
    QCOMPARE(load_config(), (LoadedSettings{QStringLiteral("Watch"), -80.0, 4.0}));
    QCOMPARE(out.lines(), QStringList{});

    QVERIFY(save_config({QStringLiteral("Watch"), -80, 4.0}));
    QCOMPARE(read_file(CONFIG_FILE), QByteArray(R"({"target": "Watch", "threshold": -80, "timeout": 4.0})"));
}

void TestSettings::loading_data()
{
    QTest::addColumn<std::optional<QByteArray>>("content"); // unset: no file
    QTest::addColumn<LoadedSettings>("loaded");
    QTest::addColumn<QStringList>("line_endings");          // what each logged line ends with

    using Bytes = std::optional<QByteArray>;
    // A missing file is a normal first start and logs nothing. The next row differs only in that
    // the optional holds an empty array: the file exists, and its emptiness is an error.
    QTest::newRow("no file: silent and empty") << Bytes() << LoadedSettings{} << QStringList{};
    QTest::newRow("empty file") << Bytes("") << LoadedSettings{} << QStringList{QString()};
    QTest::newRow("invalid JSON") << Bytes("{\"target\": ") << LoadedSettings{} << QStringList{QString()};
    QTest::newRow("trailing garbage") << Bytes(R"({"target": "A"} x)") << LoadedSettings{} << QStringList{QString()};
    QTest::newRow("an array") << Bytes("[1, 2]") << LoadedSettings{} << QStringList{QStringLiteral("obiektu JSON")};
    QTest::newRow("a bare string") << Bytes("\"Phone\"") << LoadedSettings{} << QStringList{QString()};
    // An empty pair of braces is an unset value, so a threshold of 0 is told apart from an absent
    // one.
    QTest::newRow("only some keys") << Bytes(R"({"threshold": 0})") << LoadedSettings{{}, 0.0, {}} << QStringList{};
    QTest::newRow("threshold not a number")
        << Bytes(R"({"target": "A", "threshold": "-70", "timeout": 2.0})")
        << LoadedSettings{QStringLiteral("A"), {}, 2.0} << QStringList{QStringLiteral("„threshold” nie jest liczbą")};
    // Each bad key costs one line, and the lines must come in the order target, timeout. The good
    // threshold between them is still loaded.
    QTest::newRow("timeout and target of the wrong type")
        << Bytes(R"({"target": 5, "threshold": -60, "timeout": true})") << LoadedSettings{{}, -60.0, {}}
        << QStringList{QStringLiteral("„target” nie jest tekstem"), QStringLiteral("„timeout” nie jest liczbą")};
    // An explicit null counts as a value of the wrong type and is reported, whereas the absent
    // "timeout" is passed over in silence.
    QTest::newRow("null values")
        << Bytes(R"({"target": null, "threshold": null})") << LoadedSettings{}
        << QStringList{QStringLiteral("„target” nie jest tekstem"), QStringLiteral("„threshold” nie jest liczbą")};
    // Loading checks the type and not the range: both finite extremes come back unchanged and
    // without a log line.
    QTest::newRow("numbers far out of range kept for clamping")
        << Bytes(R"({"threshold": 1e308, "timeout": -1e308})") << LoadedSettings{{}, 1e308, -1e308} << QStringList{};
    QTest::newRow("raw UTF-8 written by hand")
        << Bytes("{\"target\": \"\xc5\xbb\xc3\xb3\xc5\x82w\"}") << LoadedSettings{QStringLiteral("Żółw"), {}, {}}
        << QStringList{};
}

void TestSettings::loading()
{
    QFETCH(std::optional<QByteArray>, content);
    QFETCH(LoadedSettings, loaded);
    QFETCH(QStringList, line_endings);

    // With no content nothing is written, and init has already removed the entry, so the load
    // finds no file.
    if (content)
        write_file(CONFIG_FILE, *content);
    CapturedStdout out;
    QCOMPARE(load_config(), loaded);
    verify_read_errors(out.lines(), line_endings);
}

void TestSettings::several_devices_write_exact_bytes_data()
{
    QTest::addColumn<QStringList>("targets");
    QTest::addColumn<QByteArray>("bytes");

    const QString phone = QStringLiteral("Phone");
    const QString watch = QStringLiteral("Watch");
    QTest::newRow("one device: the three keys as ever")
        << QStringList{phone} << QByteArray(R"({"target": "Phone", "threshold": -70, "timeout": 1.0})");
    // What counts is the number of distinct names: two equal ones make a single device, so no
    // "targets" key is written.
    QTest::newRow("one device named twice: still three keys")
        << QStringList{phone, phone} << QByteArray(R"({"target": "Phone", "threshold": -70, "timeout": 1.0})");
    QTest::newRow("two devices, in the user's order")
        << QStringList{phone, watch}
        << QByteArray(R"({"target": "Phone", "threshold": -70, "timeout": 1.0, "targets": ["Phone", "Watch"]})");
    QTest::newRow("the other order")
        << QStringList{watch, phone}
        << QByteArray(R"({"target": "Watch", "threshold": -70, "timeout": 1.0, "targets": ["Watch", "Phone"]})");
    QTest::newRow("repeats collapse to the first")
        << QStringList{phone, watch, phone, watch}
        << QByteArray(R"({"target": "Phone", "threshold": -70, "timeout": 1.0, "targets": ["Phone", "Watch"]})");
    // The expected bytes are two raw literals that the compiler joins, so the blank at the end of
    // the first one belongs to the file.
    QTest::newRow("escaped like the target")
        << QStringList{QStringLiteral("Mój 😀"), QStringLiteral("Zegarek \"Ż\"")}
        << QByteArray(R"({"target": "M\u00f3j \ud83d\ude00", "threshold": -70, "timeout": 1.0, )"
                      R"("targets": ["M\u00f3j \ud83d\ude00", "Zegarek \"\u017b\""]})");
}

void TestSettings::several_devices_write_exact_bytes()
{
    QFETCH(QStringList, targets);
    QFETCH(QByteArray, bytes);

    CapturedStdout out;
    // first() needs a non-empty list, so each row must name at least one device.
    QVERIFY(save_config({targets.first(), -70, 1.0, targets}));
    QCOMPARE(read_file(CONFIG_FILE), bytes);

    // Read back: the first device under `target`, all of them once each
    // under `targets` when there are several.
    QStringList distinct = targets;
    // removeDuplicates keeps the first of equal names in place: Phone, Watch, Phone, Watch becomes
    // Phone, Watch, the order the file must hold.
    distinct.removeDuplicates();
    const LoadedSettings loaded = load_config();
    QCOMPARE(loaded.target, std::optional<QString>(targets.first()));
    // With one distinct name the key was not written, so the loaded list must be unset rather than
    // a list of one.
    QCOMPARE(loaded.targets, distinct.size() > 1 ? std::optional<QStringList>(distinct) : std::nullopt);
    QCOMPARE(out.lines(), QStringList{});
}

void TestSettings::reading_targets_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<std::optional<QStringList>>("targets");
    QTest::addColumn<QString>("error"); // the end of the one logged line, or none

    const QByteArray head = R"({"target": "Phone", "threshold": -70, "timeout": 1.0, "targets": )";
    // The head stops right after the "targets" key, so a row supplies just that value and the
    // closing brace is added here. The other three keys are the same in all rows, which is what
    // lets the test expect them loaded each time.
    const auto file = [&head](const QByteArray& targets) { return head + targets + '}'; };
    using Names = std::optional<QStringList>;
    // An empty string means that no line may be logged. It must not be used for an error with any
    // wording, since the test turns it into an empty list of endings.
    const QString none;

    QTest::newRow("a list of names") << file(R"(["Phone", "Watch"])") << Names(QStringList{"Phone", "Watch"}) << none;
    QTest::newRow("repeats collapse") << file(R"(["Phone", "Watch", "Phone"])")
                                      << Names(QStringList{"Phone", "Watch"}) << none;
    // An empty list is valid and loads as a set but empty value, unlike the bad lists below, which
    // leave it unset.
    QTest::newRow("an empty list") << file("[]") << Names(QStringList{}) << none;
    QTest::newRow("eight names, the most") << file(R"(["1", "2", "3", "4", "5", "6", "7", "8"])")
                                           << Names(QStringList{"1", "2", "3", "4", "5", "6", "7", "8"}) << none;

    QTest::newRow("not a list") << file(R"("Phone, Watch")") << Names()
                                << QStringLiteral("„targets” nie jest listą nazw");
    QTest::newRow("an object") << file(R"({"0": "Phone"})") << Names()
                               << QStringLiteral("„targets” nie jest listą nazw");
    QTest::newRow("null") << file("null") << Names() << QStringLiteral("„targets” nie jest listą nazw");
    // Positions in the messages count from 1, so the number at index 1 is reported as position 2.
    // One bad entry drops the whole list, the good "Phone" included.
    QTest::newRow("a number among the names")
        << file(R"(["Phone", 5])") << Names() << QStringLiteral("„targets”: pozycja 2 nie jest tekstem");
    QTest::newRow("a nested list") << file(R"([["Phone"]])") << Names()
                                   << QStringLiteral("„targets”: pozycja 1 nie jest tekstem");
    QTest::newRow("an empty name") << file(R"(["Phone", ""])") << Names()
                                   << QStringLiteral("„targets”: pozycja 2 jest pusta");
    // 249 bytes is one more than the longest name accepted.
    QTest::newRow("a name longer than a BLE name")
        << file("[\"" + QByteArray(249, 'x') + "\"]") << Names()
        << QStringLiteral("„targets”: pozycja 1 jest dłuższa niż 248 bajtów");
    QTest::newRow("nine names, too many")
        << file(R"(["1", "2", "3", "4", "5", "6", "7", "8", "9"])") << Names()
        << QStringLiteral("„targets” ma więcej niż 8 nazw");
}

void TestSettings::reading_targets()
{
    QFETCH(QByteArray, content);
    QFETCH(std::optional<QStringList>, targets);
    QFETCH(QString, error);

    write_file(CONFIG_FILE, content);
    CapturedStdout out;
    const LoadedSettings loaded = load_config();
    // A bad `targets` costs that key alone: the rest is read as ever.
    QCOMPARE(loaded, (LoadedSettings{QStringLiteral("Phone"), -70.0, 1.0, targets}));
    // An empty error becomes no expected lines at all, while a list holding one empty string would
    // demand one line.
    verify_read_errors(out.lines(), error.isEmpty() ? QStringList{} : QStringList{error});
    // Reading never writes: the file stays as the user left it.
    QCOMPARE(read_file(CONFIG_FILE), content);
}

void TestSettings::reads_only_small_regular_files_data()
{
    QTest::addColumn<Entry>("entry");
    QTest::addColumn<QByteArray>("content"); // of the file or the symlink's target
    QTest::addColumn<LoadedSettings>("loaded");
    QTest::addColumn<QStringList>("line_endings");

    const LoadedSettings phone{QStringLiteral("Phone"), -70.0, 1.0};
    const QStringList not_regular{QStringLiteral("to nie jest zwykły plik")};
    const QStringList too_long{QStringLiteral("dłuższy niż 248 bajtów")};
    // Valid JSON padded with blanks to the given size.
    const auto padded = [](qsizetype size) {
        QByteArray bytes = valid_config;
        // The blanks go in before the closing brace, where JSON allows them. For 64 KiB that is
        // 65536 - 53 = 65483 blanks. The size asked for must not be below the length of
        // valid_config, or the count would be negative.
        bytes.insert(bytes.size() - 1, QByteArray(size - bytes.size(), ' '));
        return bytes;
    };
    const auto named = [](const QByteArray& utf8_name) {
        return R"({"target": ")" + utf8_name + R"(", "threshold": -60, "timeout": 3.0})";
    };

    // A plain blocking open of a FIFO for reading waits until someone opens it for writing, and
    // nobody does here.
    QTest::newRow("FIFO: no wait for a writer") << Entry::fifo << QByteArray() << LoadedSettings{} << not_regular;
    QTest::newRow("symlink to /dev/zero: no endless read")
        << Entry::link_to_dev_zero << QByteArray() << LoadedSettings{} << not_regular;
    QTest::newRow("directory") << Entry::directory << QByteArray() << LoadedSettings{} << not_regular;
    // The link exists although its target does not, so this must not be treated like the missing
    // file that loads in silence.
    QTest::newRow("dangling symlink: said, not silent")
        << Entry::dangling_link << QByteArray() << LoadedSettings{} << QStringList{QString()};
    QTest::newRow("symlink to a regular file is read") << Entry::link_to_file << valid_config << phone << QStringList{};
    QTest::newRow("64 KiB is read") << Entry::file << padded(64 * 1024) << phone << QStringList{};
    // Just past the limit the whole file is refused, so even its valid keys are not loaded.
    QTest::newRow("one byte over 64 KiB")
        << Entry::file << padded(64 * 1024 + 1) << LoadedSettings{} << QStringList{QStringLiteral("65536 bajtów")};
    // The limit counts UTF-8 bytes, not characters: 124 letters of one byte and 62 of two make 248
    // bytes but only 186 characters.
    QTest::newRow("name of 248 bytes is kept")
        << Entry::file << named(QByteArray(124, 'x') + QStringLiteral("ż").toUtf8().repeated(62))
        << LoadedSettings{QString(124, u'x') + QStringLiteral("ż").repeated(62), -60.0, 3.0} << QStringList{};
    QTest::newRow("name of 249 bytes dropped, the rest kept")
        << Entry::file << named(QByteArray(125, 'x') + QStringLiteral("ż").toUtf8().repeated(62))
        << LoadedSettings{{}, -60.0, 3.0} << too_long;
    // Here the limit on the file is reached before the one on the name, so the threshold and
    // timeout are lost too and the message speaks of 65536 bytes.
    QTest::newRow("name of a megabyte dropped")
        << Entry::file << named(QByteArray(1024 * 1024, 'x')) << LoadedSettings{}
        << QStringList{QStringLiteral("65536 bajtów")};
    // Measured after decoding: each escape takes six bytes in the file but two in UTF-8, so 125 of
    // them make 250 bytes, over the limit of 248.
    QTest::newRow("escaped name over 248 bytes of UTF-8 dropped")
        << Entry::file << named(QByteArray("\\u017c").repeated(125)) << LoadedSettings{{}, -60.0, 3.0} << too_long;
}

void TestSettings::reads_only_small_regular_files()
{
    QFETCH(Entry, entry);
    QFETCH(QByteArray, content);
    QFETCH(LoadedSettings, loaded);
    QFETCH(QStringList, line_endings);

    const QByteArray name = QFile::encodeName(CONFIG_FILE);
    switch (entry) {
    case Entry::file: write_file(CONFIG_FILE, content); break;
    case Entry::fifo: QCOMPARE(::mkfifo(name.constData(), 0600), 0); break;
    case Entry::link_to_dev_zero: QCOMPARE(::symlink("/dev/zero", name.constData()), 0); break;
    case Entry::directory: QVERIFY(QDir().mkdir(CONFIG_FILE)); break;
    // A relative link target is looked up from the directory that holds the link, where no file of
    // this name is created.
    case Entry::dangling_link: QCOMPARE(::symlink("nowhere.json", name.constData()), 0); break;
    case Entry::link_to_file:
        write_file(QStringLiteral("elsewhere.json"), content);
        QCOMPARE(::symlink("elsewhere.json", name.constData()), 0);
        break;
    }

    CapturedStdout out;
    // Bounded because a load that opened the FIFO or read /dev/zero to its end would not return,
    // and the whole test run would stall with it.
    QCOMPARE(load_bounded(), loaded);
    verify_read_errors(out.lines(), line_endings);
    // init clears only the settings file's own name, so this second file has to go here. In rows
    // that did not create it the call just fails, and the result is ignored.
    QFile::remove(QStringLiteral("elsewhere.json"));
}

void TestSettings::malformed_content_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<LoadedSettings>("loaded");
    // The number of log lines expected. Refused content gives one line and nothing loaded, while
    // wrong types give one line per bad key.
    QTest::addColumn<int>("errors");

    // Every cut of a valid file: what an interrupted write by hand leaves.
    for (qsizetype size = 0; size < valid_config.size(); ++size)
        QTest::addRow("truncated to %d bytes", int(size)) << valid_config.left(size) << LoadedSettings{} << 1;

    const LoadedSettings a{QStringLiteral("A"), {}, {}};
    // The typed parameter lets a row write its expected settings as bare braces, which the
    // streaming operator could not take.
    const auto row = [](const char* name, const QByteArray& content, const LoadedSettings& loaded, int errors) {
        QTest::newRow(name) << content << loaded << errors;
    };
    row("nesting beyond the parser's limit", "{\"x\": " + QByteArray(5000, '[') + QByteArray(5000, ']') + "}", {}, 1);
    row("unclosed deep nesting", QByteArray(100000, '['), {}, 1);
    // Depth alone is no error: 500 nested arrays under an unknown key are accepted, whereas the
    // 5000 above are refused.
    row("deep nesting beside the keys",
        R"({"x": )" + QByteArray(500, '[') + QByteArray(500, ']') + R"(, "target": "A"})", a, 0);
    // The explicit length is needed because a QByteArray made from a plain C string ends at the
    // first NUL. It counts all 30 bytes, the NUL included, and must be adjusted whenever the text
    // changes.
    row("NUL byte between members", QByteArray("{\"target\": \"A\",\0 \"timeout\": 2}", 30), {}, 1);
    row("NUL byte inside the name", QByteArray("{\"target\": \"A\0B\"}", 17),
        {QStringLiteral("A") + QChar(0) + QStringLiteral("B"), {}, {}}, 0);
    row("NUL escaped inside the name", R"({"target": "A\u0000B"})", {QStringLiteral("A") + QChar(0) + QStringLiteral("B"), {}, {}}, 0);
    row("invalid UTF-8 in the name", "{\"target\": \"A\xff\"}", {}, 1);
    row("overlong UTF-8 in the name", "{\"target\": \"\xc0\xaf\"}", {}, 1);
    row("truncated UTF-8 in the name", "{\"target\": \"\xc5\"}", {}, 1);
    // Half of a surrogate pair is not valid text, yet it is kept as a single code unit and not
    // reported.
    row("lone surrogate escape", R"({"target": "\ud800"})", {QString(QChar(0xd800)), {}, {}}, 0);
    // 1e400 is beyond the largest double, about 1.8e308. The content is refused, so no infinity
    // comes out as a threshold.
    row("number beyond a double", R"({"threshold": 1e400})", {}, 1);
    row("number with 400 digits", "{\"threshold\": " + QByteArray(400, '9') + "}", {}, 1);
    row("smallest subnormal", R"({"timeout": 5e-324})", {{}, {}, 5e-324}, 0);
    // Negative zero equals 0.0 in a comparison, so this row does not settle which sign is loaded.
    row("negative zero", R"({"threshold": -0})", {{}, 0.0, {}}, 0);
    row("NaN", R"({"threshold": NaN})", {}, 1);
    row("Infinity", R"({"timeout": Infinity})", {}, 1);
    row("minus Infinity", R"({"timeout": -Infinity})", {}, 1);
    // In quotes this is a valid JSON string, so only the threshold is lost to its wrong type. The
    // bare NaN above is not JSON and costs the whole file.
    row("NaN as text", R"({"target": "A", "threshold": "NaN"})", a, 1);
    row("hexadecimal", R"({"threshold": 0x10})", {}, 1);
    row("leading plus", R"({"threshold": +5})", {}, 1);
    row("object for a number", R"({"target": "A", "timeout": {"s": 1}})", a, 1);
    row("array for the name", R"({"target": ["A"], "threshold": -50})", {{}, -50.0, {}}, 1);
    row("every key of the wrong type", R"({"target": false, "threshold": [], "timeout": "1"})", {}, 3);
    row("UTF-8 byte order mark", "\xef\xbb\xbf" + valid_config, {QStringLiteral("Phone"), -70.0, 1.0}, 0);
    row("UTF-16 with its byte order mark", QByteArray("\xff\xfe{\0}\0", 6), {}, 1);
    row("duplicated keys: the last wins", R"({"target": "A", "target": "B", "timeout": 2, "timeout": 3})",
        {QStringLiteral("B"), {}, 3.0}, 0);
    // The last value wins before its type is checked, so there is no falling back to the earlier
    // "A".
    row("duplicated key of the wrong type last", R"({"target": "A", "target": 1})", {}, 1);
    // Key names are case-sensitive. These two count as unknown keys, hence no value and no error.
    row("keys differ in case only", R"({"Target": "A", "TIMEOUT": 2})", {}, 0);
    row("trailing comma", R"({"target": "A",})", {}, 1);
    row("single quotes", R"({'target': 'A'})", {}, 1);
    row("comment", "// settings\n" + valid_config, {}, 1);
    row("two objects", valid_config + valid_config, {}, 1);
    row("blanks only", " \n\t\r ", {}, 1);
    row("null", "null", {}, 1);
}

void TestSettings::malformed_content()
{
    QFETCH(QByteArray, content);
    QFETCH(LoadedSettings, loaded);
    QFETCH(int, errors);

    write_file(CONFIG_FILE, content);
    CapturedStdout out;
    QCOMPARE(load_bounded(), loaded);
    // Makes as many empty endings as lines are expected, so the count and the prefix are checked
    // but the wording is left open. Zero errors gives an empty list, meaning silence.
    verify_read_errors(out.lines(), QStringList(errors, QString()));
}

void TestSettings::mutated_content_never_yields_unusable_values()
{
    // Random damage to a valid file, the same every run: byte flips, cuts,
    // inserted and repeated spans.
    QRandomGenerator random(20240917);
    const auto span = [&random](const QByteArray& bytes) {
        // bounded(n) stays below n, so the +1 lets a span start at the very end. With 53 bytes,
        // from = 53 leaves bounded(1), a length of 0. The same holds for an empty array, so the
        // sum never passes the end.
        const auto from = random.bounded(bytes.size() + 1);
        return std::pair{from, random.bounded(bytes.size() - from + 1)};
    };
    for (int round = 0; round < 2000; ++round) {
        QByteArray bytes = valid_config;
        for (int edits = 1 + random.bounded(4); edits > 0; --edits) {
            // Drawn anew for each edit because the edit before may have changed the length.
            const auto [from, length] = span(bytes);
            switch (random.bounded(4)) {
            case 0:
                // An earlier edit may have removed all the bytes, and then there is none to
                // overwrite.
                if (!bytes.isEmpty())
                    bytes[random.bounded(bytes.size())] = char(random.bounded(256));
                break;
            case 1: bytes.remove(from, length); break;
            case 2: bytes.insert(from, QByteArray(1 + random.bounded(300), char(random.bounded(256)))); break;
            case 3: bytes.insert(from, bytes.mid(from, length).repeated(1 + random.bounded(8))); break;
            }
        }
        // A new file each round: rewriting one in place would wait for the
        // disk on every round.
        remove_entry(CONFIG_FILE);
        write_file(CONFIG_FILE, bytes);

        // Created inside the loop so that each round is judged by its own log lines.
        CapturedStdout out;
        const LoadedSettings loaded = load_config();
        const QStringList lines = out.lines();
        // At most one line per key, each a read error; no value the window
        // could not use.
        const bool usable = lines.size() <= 3
                            && std::all_of(lines.begin(), lines.end(),
                                           [](const QString& line) { return line.startsWith(read_error); })
                            && (!loaded.target || loaded.target->toUtf8().size() <= 248)
                            && (!loaded.threshold || std::isfinite(*loaded.threshold))
                            && (!loaded.timeout || std::isfinite(*loaded.timeout));
        // Checked once per round so that the failure report can carry the round, the bytes and the
        // log. Percent encoding makes control and non-ASCII bytes readable in it.
        if (!usable)
            QFAIL(qPrintable(QStringLiteral("round %1, content %2, log:\n%3")
                                 .arg(round)
                                 .arg(QString::fromLatin1(bytes.toPercentEncoding()), lines.join(u'\n'))));
    }
}

void TestSettings::failed_save_keeps_old_file_data()
{
    QTest::addColumn<SaveFault>("fault");
    QTest::newRow("directory not writable") << SaveFault::unwritable_directory;
    QTest::newRow("write fails after opening, as on a full disk") << SaveFault::write_fails_after_opening;
}

// Puts a good file in place, makes the save fail in one of two ways and then expects the old
// bytes, a clean directory and a single log line. The file lives in a directory of its own, so the
// path is passed to save_config explicitly.
void TestSettings::failed_save_keeps_old_file()
{
    QFETCH(SaveFault, fault);

    UnwritableDirectory dir;
    const QString path = dir.path() + QStringLiteral("/") + CONFIG_FILE;
    const QByteArray old = R"({"target": "Old", "threshold": -50, "timeout": 2.0})";
    // The old file has to be written before the fault is set up, or this write would be hit by it
    // as well.
    write_file(path, old);

    CapturedStdout out;
    {
        // Optionals let the row pick one fault while both objects share this scope. At its closing
        // brace the fault is lifted, before the directory and the log are examined.
        std::optional<UnwritableDirectory::Denied> denied;
        std::optional<FileSizeLimit> limit;
        if (fault == SaveFault::unwritable_directory)
            denied.emplace(dir);
        else
            limit.emplace(512); // room for the log line, not for the new file
        // The name alone is 1000 bytes, so the new content can't fit in 512. The capture outside
        // this scope still has to take the error line while the limit is in force.
        QVERIFY(!save_config({QString(1000, u'N'), -70, 1.0}, path));
    }
    QCOMPARE(read_file(path), old);
    // Nothing is left behind beside the file.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{CONFIG_FILE});
    const QStringList lines = out.lines();
    // QCOMPARE returns unless there is exactly one line, which makes lines[0] valid below.
    QCOMPARE(lines.size(), 1);
    QVERIFY2(lines[0].startsWith(QStringLiteral("Błąd zapisu configu: ")), qPrintable(lines[0]));
    QVERIFY2(lines[0].size() > QStringLiteral("Błąd zapisu configu: ").size(), "the line says what went wrong");
}

// Runs with a QCoreApplication, so no display is needed. The .moc file is included because the
// Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestSettings)
#include "test_settings.moc"
