#pragma once

#include "support/manual_clock.h"
#include "ui/proximity_gui.h"

#include <QComboBox>
#include <QLineEdit>
#include <QPointer>
#include <QTest>

#include <stdexcept>
#include <tuple>
#include <vector>

namespace korvane::test {

// A main window whose controller callbacks only record their calls; its
// calibration window runs on `clock`.
struct GuiFixture {
    using Start = std::tuple<QString, int, double>;

    explicit GuiFixture(bool fail_starts = false) : start_fails(fail_starts)
    {
        window = new ProximityGUI(
            [this](const QStringList& targets, int threshold, double timeout) {
                starts.emplace_back(targets.value(0), threshold, timeout);
                started_devices << targets;
                if (this->start_fails)
                    throw std::runtime_error("settings file not writable");
            },
            [this] { ++stops; }, [this] { ++scans; }, [this](const QString& target) { calibrations << target; },
            QStringLiteral(KORVANE_ASSETS_DIR), clock);
        window->show();
    }
    ~GuiFixture() { delete window.data(); }
    GuiFixture(const GuiFixture&) = delete;
    GuiFixture& operator=(const GuiFixture&) = delete;

    // Types over whatever the combo box shows, as a user would.
    void type_device(const QString& name)
    {
        QLineEdit* edit = window->device_combo()->lineEdit();
        edit->selectAll();
        QTest::keyClick(edit, Qt::Key_Backspace);
        QTest::keyClicks(edit, name);
    }
    QStringList device_list() const
    {
        QStringList names;
        for (int i = 0; i < window->device_combo()->count(); ++i)
            names << window->device_combo()->itemText(i);
        return names;
    }

    ManualClock clock;
    // Every start from now on throws, as one whose settings cannot be saved.
    bool start_fails = false;
    QPointer<ProximityGUI> window;
    // The first device of each start is in `starts`; here all of them.
    std::vector<Start> starts;
    QList<QStringList> started_devices;
    int stops = 0;
    int scans = 0;
    QStringList calibrations;
};

} // namespace korvane::test
