/*
 * Builds a fixed-size modal card and takes it through a countdown, a wait and a result. The
 * constructor lays out the widgets, shows the window and calls tick(), which re-arms itself on the
 * clock until the count is used up. show_success() and show_failure() restyle the same widgets,
 * set finished_ so that a tick still pending changes nothing, and arm one delayed close. That
 * close goes through safe_close(), while the user's close button goes through closeEvent().
 */
#include "ui/calibration_window.h"

#include "ui/theme.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFrame>
#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>

#include <cmath>

namespace korvane {

namespace {

constexpr int window_w = 380;
constexpr int window_h = 320;
constexpr int bar_steps = 1000;

// The label is created without a parent; the layout it joins already sits on a widget, which
// becomes its owner and deletes it. The layout's own spacing is 0, so `above` and `below` make up
// the gaps between the rows.
QLabel* add_label(QVBoxLayout& layout, const QString& text, const QFont& font, int above, int below)
{
    auto* label = new QLabel(text);
    label->setFont(font);
    label->setAlignment(Qt::AlignCenter);
    layout.addSpacing(above);
    layout.addWidget(label, 0, Qt::AlignHCenter);
    layout.addSpacing(below);
    return label;
}

} // namespace

CalibrationWindow::CalibrationWindow(QWidget& master, const QString& target_name, Clock& clock)
    : QWidget(&master, Qt::Dialog), clock_(clock)
{
    setWindowTitle(QStringLiteral("Kalibracja dystansu"));
    setFixedSize(window_w, window_h);
    setAutoFillBackground(true);
    QPalette background = palette();
    background.setColor(QPalette::Window, BG_DARK);
    setPalette(background);
    // Transient over the main window through the parent, and the input grab.
    setWindowModality(Qt::ApplicationModal);

    // A layout change of the main window may still be queued. Delivering it now makes geometry()
    // return the settled size, not the one before the change.
    QApplication::sendPostedEvents(&master, QEvent::LayoutRequest);
    // A master at (100, 50) sized 1000 by 700 puts this window at x = 100 + 500 - 190 = 410 and y
    // = 50 + 350 - 160 = 240.
    const QRect master_rect = master.geometry();
    // Client areas on both sides, so the centres meet whatever the frames.
    setGeometry(master_rect.x() + master_rect.width() / 2 - window_w / 2,
                master_rect.y() + master_rect.height() / 2 - window_h / 2, window_w, window_h);

    remaining_ = COUNTDOWN_SECONDS;
    finished_ = false;

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(16, 16, 16, 16);
    main_frame_ = new QFrame;
    main_frame_->setObjectName(QStringLiteral("calibration_card"));
    outer->addWidget(main_frame_);
    // set_face() writes to main_frame_, so the frame has to exist by now; set_bar() needs
    // progress_ in the same way.
    set_face(CARD_BG, CARD_BORDER);

    auto* layout = new QVBoxLayout(main_frame_);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    lbl_icon_ = add_label(*layout, QStringLiteral("📡"), emoji_font(48), 20, 5);
    lbl_title_ = add_label(*layout, QStringLiteral("Kalibracja w toku…"), ui_font(18, true), 0, 5);
    set_text_colour(*lbl_title_, TEXT_PRIMARY);
    lbl_instruction_ = add_label(
        *layout,
        QStringLiteral("Odejdź z urządzeniem\n\"%1\"\nna odległość ~2 metrów").arg(target_name),
        ui_font(12), 0, 10);
    set_text_colour(*lbl_instruction_, TEXT_SECONDARY);
    lbl_countdown_ = add_label(*layout, QString::number(remaining_), ui_font(52, true), 0, 5);
    set_text_colour(*lbl_countdown_, ACCENT);
    progress_ = new QProgressBar;
    progress_->setRange(0, bar_steps);
    progress_->setTextVisible(false);
    progress_->setFixedSize(280, 8);
    layout->addWidget(progress_, 0, Qt::AlignHCenter);
    layout->addSpacing(15);
    layout->addStretch(1);
    set_bar(1.0, ACCENT);

    show();
    // The first step runs directly, so the full count is on screen at once and later steps follow
    // one second apart.
    tick();
}

double CalibrationWindow::progress_fraction() const
{
    return double(progress_->value()) / bar_steps;
}

// The selector names the card by its object name. QLabel is itself a QFrame, so a plain QFrame
// rule would draw the border around each label too.
void CalibrationWindow::set_face(const QColor& background, const QColor& border)
{
    main_frame_->setStyleSheet(QStringLiteral("QFrame#calibration_card { background: %1; border: 1px solid %2; "
                                              "border-radius: 14px; }")
                                   .arg(background.name(), border.name()));
}

void CalibrationWindow::set_bar(double fraction, const QColor& colour)
{
    progress_->setStyleSheet(QStringLiteral("QProgressBar { background: %1; border: none; border-radius: 4px; }"
                                            "QProgressBar::chunk { background: %2; border-radius: 4px; }")
                                 .arg(TRACK_BG.name(), colour.name()));
    // Rounding keeps a product that lands just below a whole step from losing one: 0.6 becomes 600
    // of 1000.
    progress_->setValue(int(std::lround(fraction * bar_steps)));
}

void CalibrationWindow::tick()
{
    // A result can arrive before the countdown ends; the step still pending must not overwrite its
    // face.
    if (finished_)
        return;
    if (remaining_ > 0) {
        lbl_countdown_->setText(QString::number(remaining_));
        // The count is drawn before it is lowered: the steps show 5, 4, 3, 2, 1 with the bar at
        // 1.0, 0.8, 0.6, 0.4, 0.2. The sixth step, about five seconds after the first, falls
        // through to zero.
        set_bar(double(remaining_) / COUNTDOWN_SECONDS, ACCENT);
        --remaining_;
        tick_sleep_ = clock_.sleep(1.0, [this] { tick(); });
        return;
    }
    lbl_countdown_->setText(QStringLiteral("0"));
    set_bar(0.0, ACCENT);
    // No further step is armed here, so this text stays until a result is handed in.
    lbl_title_->setText(QStringLiteral("Analizuję sygnał…"));
    lbl_instruction_->setText(QStringLiteral("Proszę czekać"));
}

void CalibrationWindow::show_success(int threshold_dbm)
{
    finished_ = true;
    set_face(QColor(0x0a, 0x36, 0x22), SUCCESS);
    lbl_icon_->setText(QStringLiteral("✅"));
    lbl_title_->setText(QStringLiteral("Kalibracja zakończona!"));
    set_text_colour(*lbl_title_, SUCCESS);
    lbl_instruction_->setText(QStringLiteral("Nowy próg czułości: %1 dBm").arg(threshold_dbm));
    set_text_colour(*lbl_instruction_, TEXT_PRIMARY);
    lbl_countdown_->setText(QStringLiteral("✓"));
    set_text_colour(*lbl_countdown_, SUCCESS);
    set_bar(1.0, SUCCESS);
    // A second result does not put off the closing the first one set.
    if (!close_sleep_)
        close_sleep_ = clock_.sleep(success_close_ms / 1000.0, [this] { safe_close(); });
}

void CalibrationWindow::show_failure(const QString& message)
{
    finished_ = true;
    set_face(QColor(0x3a, 0x10, 0x10), DANGER);
    lbl_icon_->setText(QStringLiteral("❌"));
    lbl_title_->setText(QStringLiteral("Kalibracja nieudana"));
    set_text_colour(*lbl_title_, DANGER);
    // Callers may leave the message out; the line then falls back to a general text instead of
    // going blank.
    lbl_instruction_->setText(message.isEmpty() ? QStringLiteral("Nie udało się zebrać próbek sygnału") : message);
    set_text_colour(*lbl_instruction_, TEXT_PRIMARY);
    lbl_countdown_->setText(QStringLiteral("✗"));
    set_text_colour(*lbl_countdown_, DANGER);
    set_bar(0.0, DANGER);
    // A second result does not put off the closing the first one set.
    if (!close_sleep_)
        close_sleep_ = clock_.sleep(failure_close_ms / 1000.0, [this] { safe_close(); });
}

// Hides the window instead of calling close(), so closeEvent() is not involved and a close action
// that refuses the user cannot hold up the closing after a result.
void CalibrationWindow::safe_close()
{
    // Hiding ends the modal grab; the object goes once control returns to
    // the event loop, and its pending sleeps with it.
    hide();
    deleteLater();
}

void CalibrationWindow::closeEvent(QCloseEvent* event)
{
    if (close_action_) {
        event->ignore();
        close_action_();
        return;
    }
    event->accept();
    // An accepted close only hides a widget by default, so the object has to be released here.
    deleteLater();
}

} // namespace korvane
