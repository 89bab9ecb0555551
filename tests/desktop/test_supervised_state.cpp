/*
 * Checks the text forms of a ResumeState and the choice of display socket addresses. Each test is
 * a pair of slots: the one ending in _data fills a table, and Qt Test runs its partner once for
 * each row. The round trip hands what state_line, resume_value and up_line produce to the two
 * parsers, while the other tables hold fixed input with the results written out by hand. Rows
 * share no state, so they can run alone or in any order.
 */
#include "desktop/supervised_state.h"

#include <QTest>

using namespace korvane;

class TestSupervisedState : public QObject {
    Q_OBJECT

private slots:
    void reports_read_back_data();
    void reports_read_back();
    void foreign_lines_change_nothing_data();
    void foreign_lines_change_nothing();
    void resume_value_is_exact_data();
    void resume_value_is_exact();
    void display_sockets_of_the_session_data();
    void display_sockets_of_the_session();
};

void TestSupervisedState::reports_read_back_data()
{
    QTest::addColumn<bool>("protect");
    QTest::addColumn<bool>("hidden");
    // All four combinations are needed: a reader that mixed up the two flags would still pass when
    // both are equal, and fails only on the mixed rows.
    for (const bool protect : {false, true}) {
        for (const bool hidden : {false, true})
            QTest::addRow("protect %d hidden %d", protect, hidden) << protect << hidden;
    }
}

void TestSupervisedState::reports_read_back()
{
    QFETCH(bool, protect);
    QFETCH(bool, hidden);
    const ResumeState sent{protect, hidden};

    QByteArray line = state_line(sent);
    QVERIFY(line.endsWith('\n'));
    // The newline belongs to the written line but not to what the parser takes; with it left on,
    // the line counts as unknown, as the "end of line inside" row shows.
    line.chop(1);
    // Starts from the opposite of both flags, so a parser that leaves one unwritten is caught: for
    // sent {true, false} it begins as {false, true}.
    ResumeState read{!protect, !hidden};
    QCOMPARE(parse_supervisor_line(line, read), LineKind::state);
    QCOMPARE(read, sent);

    QCOMPARE(parse_resume_value(resume_value(sent)), std::optional<ResumeState>(sent));

    // An up line carries no flags. `read` still holds the state parsed above, so the last
    // comparison shows that recognising this line leaves it alone.
    QByteArray up = up_line();
    up.chop(1);
    QCOMPARE(parse_supervisor_line(up, read), LineKind::up);
    QCOMPARE(read, sent);
}

void TestSupervisedState::foreign_lines_change_nothing_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("up with more") << QByteArray("up now");
    QTest::newRow("state without flags") << QByteArray("state ");
    // Both fields are well formed here and only their order differs, so the order is part of the
    // format.
    QTest::newRow("flags swapped") << QByteArray("state hidden=1 protect=1");
    QTest::newRow("not a bit") << QByteArray("state protect=2 hidden=0");
    QTest::newRow("more after") << QByteArray("state protect=1 hidden=0 x");
    QTest::newRow("end of line inside") << QByteArray("state protect=1 hidden=0\n");
    QTest::newRow("another word") << QByteArray("status protect=1 hidden=1");
}

void TestSupervisedState::foreign_lines_change_nothing()
{
    QFETCH(QByteArray, line);
    // The start value is mixed so that a wrongly accepted line can show: taking the swapped row,
    // for example, would turn hidden on.
    ResumeState state{true, false};
    QCOMPARE(parse_supervisor_line(line, state), LineKind::unknown);
    // The parentheses keep the comma inside the braces from splitting the macro's arguments.
    QCOMPARE(state, (ResumeState{true, false}));
}

void TestSupervisedState::resume_value_is_exact_data()
{
    QTest::addColumn<QByteArray>("value");
    // Where this is false the two flags after it are only fillers, and the test does not compare
    // them.
    QTest::addColumn<bool>("taken");
    QTest::addColumn<bool>("protect");
    QTest::addColumn<bool>("hidden");
    QTest::newRow("both on") << QByteArray("protect=1 hidden=1") << true << true << true;
    QTest::newRow("both off") << QByteArray("protect=0 hidden=0") << true << false << false;
    QTest::newRow("unset") << QByteArray() << false << false << false;
    // The resume value is the pair of flags alone; the leading word of a state line makes it
    // invalid.
    QTest::newRow("a state line") << QByteArray("state protect=1 hidden=1") << false << false << false;
    QTest::newRow("with its end") << QByteArray("protect=1 hidden=1\n") << false << false << false;
    QTest::newRow("words") << QByteArray("protect=yes hidden=no") << false << false << false;
}

void TestSupervisedState::resume_value_is_exact()
{
    QFETCH(QByteArray, value);
    QFETCH(bool, taken);
    QFETCH(bool, protect);
    QFETCH(bool, hidden);
    const auto parsed = parse_resume_value(value);
    QCOMPARE(parsed.has_value(), taken);
    // A refused value leaves the optional empty, and dereferencing it then would be undefined, so
    // the flags are read only for accepted rows.
    if (taken)
        QCOMPARE(*parsed, (ResumeState{protect, hidden}));
}

void TestSupervisedState::display_sockets_of_the_session_data()
{
    QTest::addColumn<QString>("wayland");
    QTest::addColumn<QString>("runtime");
    QTest::addColumn<QString>("x");
    QTest::addColumn<QStringList>("sockets");

    const QString runtime = QStringLiteral("/run/user/1000");
    // One X display gives two addresses, the path and the same path after "@", the usual notation
    // for a Linux abstract socket. Their order matters because the lists are compared element by
    // element.
    const QStringList x0{QStringLiteral("/tmp/.X11-unix/X0"), QStringLiteral("@/tmp/.X11-unix/X0")};
    QTest::newRow("nothing") << QString() << runtime << QString() << QStringList();
    QTest::newRow("wayland by name") << QStringLiteral("wayland-0") << runtime << QString()
                                     << QStringList{QStringLiteral("/run/user/1000/wayland-0")};
    // An absolute path is used as it stands, so the empty runtime directory does no harm here.
    QTest::newRow("wayland by path") << QStringLiteral("/tmp/w/wl") << QString() << QString()
                                     << QStringList{QStringLiteral("/tmp/w/wl")};
    QTest::newRow("wayland by name, no runtime directory") << QStringLiteral("wayland-0") << QString() << QString()
                                                           << QStringList();
    // Joined to the runtime directory this would resolve to /run/user/x/wayland-0, outside it, so
    // no socket is expected.
    QTest::newRow("wayland name that leaves the directory") << QStringLiteral("../x/wayland-0") << runtime
                                                            << QString() << QStringList();
    QTest::newRow("x by number") << QString() << runtime << QStringLiteral(":0") << x0;
    // The part after the dot selects a screen, not a server: ":0.1" leads to the same X0 sockets
    // as ":0".
    QTest::newRow("x with a screen") << QString() << runtime << QStringLiteral(":0.1") << x0;
    QTest::newRow("x on unix") << QString() << runtime << QStringLiteral("unix:0") << x0;
    // Any host part other than the "unix" of the row above has no local socket to offer here.
    QTest::newRow("x elsewhere") << QString() << runtime << QStringLiteral("host:0") << QStringList();
    QTest::newRow("x number too long") << QString() << runtime << QStringLiteral(":123456") << QStringList();
    QTest::newRow("both, wayland first") << QStringLiteral("wayland-1") << runtime << QStringLiteral(":0")
                                         << (QStringList{QStringLiteral("/run/user/1000/wayland-1")} + x0);
}

void TestSupervisedState::display_sockets_of_the_session()
{
    QFETCH(QString, wayland);
    QFETCH(QString, runtime);
    QFETCH(QString, x);
    QFETCH(QStringList, sockets);
    QCOMPARE(display_sockets(wayland, runtime, x), sockets);
}

// No window is needed, so a core application is enough. The moc include after it is required
// because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestSupervisedState)
#include "test_supervised_state.moc"
