#pragma once

#include "core/clock.h"

#include <QWidget>

#include <functional>
#include <memory>

class QFrame;
class QLabel;
class QProgressBar;

namespace korvane {

// The modal window shown while a calibration measurement runs: a five-second
// countdown on the clock it is given, then a wait for the result, which its
// caller hands in; it then shows a success or failure face and closes itself
// on the same clock.
class CalibrationWindow final : public QWidget {
public:
    static constexpr int COUNTDOWN_SECONDS = 5;
    static constexpr int success_close_ms = 2200;
    static constexpr int failure_close_ms = 3000;

    // Shown at once, centred over `master`, taking all input of the
    // program's windows until it closes. `clock` must outlive the window.
    CalibrationWindow(QWidget& master, const QString& target_name, Clock& clock);

    void show_success(int threshold_dbm);
    void show_failure(const QString& message = {});

    // What the window's close button does; unset, the button closes it.
    void set_close_action(std::function<void()> action) { close_action_ = std::move(action); }

    QFrame* main_frame() const { return main_frame_; }
    QLabel* lbl_icon() const { return lbl_icon_; }
    QLabel* lbl_title() const { return lbl_title_; }
    QLabel* lbl_instruction() const { return lbl_instruction_; }
    QLabel* lbl_countdown() const { return lbl_countdown_; }
    QProgressBar* progress() const { return progress_; }
    // The bar as a fraction, 0.0 to 1.0.
    double progress_fraction() const;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void tick();
    void safe_close();
    void set_face(const QColor& background, const QColor& border);
    void set_bar(double fraction, const QColor& colour);

    Clock& clock_;
    // The next countdown step and the closing; they die with the window.
    std::unique_ptr<SleepHandle> tick_sleep_;
    std::unique_ptr<SleepHandle> close_sleep_;
    int remaining_ = COUNTDOWN_SECONDS;
    bool finished_ = false;
    std::function<void()> close_action_;
    QFrame* main_frame_ = nullptr;
    QLabel* lbl_icon_ = nullptr;
    QLabel* lbl_title_ = nullptr;
    QLabel* lbl_instruction_ = nullptr;
    QLabel* lbl_countdown_ = nullptr;
    QProgressBar* progress_ = nullptr;
};

} // namespace korvane
