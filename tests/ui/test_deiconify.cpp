#include "ui/deiconify.h"
#include "support/gui_fixture.h"
#include "support/patience.h"

#include <QTest>
#include <QWindow>

using namespace korvane;
using korvane::test::GuiFixture;
using korvane::test::patience_ms;

// Bringing the window back, as the tray and later copies do (X11's way; the
// Wayland path is proven in the compositors' own test).
class TestDeiconify : public QObject {
    Q_OBJECT

private slots:
    void shows_and_keeps_on_top_briefly_data();
    void shows_and_keeps_on_top_briefly();
};

void TestDeiconify::shows_and_keeps_on_top_briefly_data()
{
    QTest::addColumn<bool>("hidden");
    QTest::newRow("hidden to the tray") << true;
    QTest::newRow("already shown") << false;
}

void TestDeiconify::shows_and_keeps_on_top_briefly()
{
    QFETCH(bool, hidden);

    GuiFixture f;
    QVERIFY(QTest::qWaitForWindowExposed(f.window));
    const WId native = f.window->winId();
    if (hidden)
        f.window->hide();
    // Once back, the window stays: no hiding, no new native window.
    struct HideCounter : QObject {
        int hides = 0;
        bool eventFilter(QObject*, QEvent* event) override
        {
            hides += event->type() == QEvent::Hide ? 1 : 0;
            return false;
        }
    } counter;
    f.window->installEventFilter(&counter);

    deiconify(*f.window);
    QVERIFY(f.window->isVisible());
    QVERIFY(f.window->windowHandle()->flags() & Qt::WindowStaysOnTopHint);
    QTRY_VERIFY_WITH_TIMEOUT(!(f.window->windowHandle()->flags() & Qt::WindowStaysOnTopHint), patience_ms);
    QVERIFY(f.window->isVisible());
    QCOMPARE(counter.hides, 0);
    QCOMPARE(f.window->winId(), native);
}

QTEST_MAIN(TestDeiconify)
#include "test_deiconify.moc"
