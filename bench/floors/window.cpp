// The floor of showing a window: a top-level widget of the main window's
// size, with a title and a label, shown at once. scripts/bench.sh measures
// its time from exec to the window mapped, its peak memory and its idle CPU.
#include <QApplication>
#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("Korvane floor"));
    // The size of Korvane's main window, so that both draw as many pixels.
    window.setFixedSize(430, 620);
    auto* layout = new QVBoxLayout(&window);
    layout->addWidget(new QLabel(QStringLiteral("Korvane floor"), &window));
    window.show();
    return app.exec();
}
