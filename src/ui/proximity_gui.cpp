/*
 * Keeps the main window's controls in step with the state of protection, pause and calibration,
 * and passes the user's wishes on through callbacks. User actions change the state and the
 * display, then call out; results come back later through the show_, update_ and finish_ methods,
 * which drop those that no longer fit the state. is_active_, paused_ and calibrating_ are shared
 * by nearly all of this, and set_pause_face() derives the buttons from them, so it has to run
 * after they change. Starting protection and ending a calibration both go through
 * hand_over_watch(), which reads the current slider values.
 */
#include "ui/proximity_gui.h"

#include "core/log.h"
#include "core/threshold.h"
#include "ui/ble_error_text.h"
#include "ui/distance_slider.h"
#include "ui/status_label.h"
#include "ui/theme.h"
#include "ui/window_style.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSlider>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <exception>

namespace korvane {

// The device box also displays its two placeholder texts, which must not be taken for a device.
bool ProximityGUI::is_usable_name(const QString& text)
{
    return !text.isEmpty() && text != choose_placeholder && text != not_found_placeholder;
}


// Logs an exception and swallows it, because one that escaped an event handler would pass through
// Qt's event loop, which does not support that.
void ProximityGUI::guarded(const std::function<void()>& action)
{
    try {
        action();
    } catch (const std::exception& error) {
        log_line(QStringLiteral("[ERROR] %1").arg(log_text(QString::fromUtf8(error.what()))));
    }
}

void ProximityGUI::update_rssi_label(double value)
{
    // Cut toward zero, not rounded: -69.7 is displayed as -69.
    lbl_rssi_->setText(QStringLiteral("Próg: %1 dBm").arg(static_cast<long long>(std::trunc(value))));
}

void ProximityGUI::update_time_label(double value)
{
    lbl_time_->setText(QStringLiteral("Czas: %1 s").arg(static_cast<long long>(std::trunc(value))));
}

void ProximityGUI::set_live_status(const QString& text, const QColor& colour)
{
    // Called for every reading: only what changed is touched, so a reading
    // repaints the label and nothing else.
    lbl_live_rssi_->setText(text);
    // On hover: which senders the followed devices are heard from.
    if (lbl_live_rssi_->toolTip() != followed_tooltip_)
        lbl_live_rssi_->setToolTip(followed_tooltip_);
    if (lbl_live_rssi_->palette().color(QPalette::WindowText) != colour)
        set_text_colour(*lbl_live_rssi_, colour);
}

// The order matters: set_live_status() first puts the tooltip back to the list of followed
// devices, and the full message then replaces it. The next status text removes the message again
// in the same way.
void ProximityGUI::show_ble_error(const BleError& error, const QColor& colour)
{
    // The short text fits the card; the whole message is one hover away.
    set_live_status(QStringLiteral("⚠  %1").arg(ble_error_text(error.cause())), colour);
    if (error)
        lbl_live_rssi_->setToolTip(*error);
}

// A null colour keeps the one the label has, which is enough when the text is only being cleared.
void ProximityGUI::set_calibrate_status(const QString& text, const QColor* colour)
{
    lbl_calibrate_status_->setText(text);
    if (colour)
        set_text_colour(*lbl_calibrate_status_, *colour);
}

void ProximityGUI::set_toggle_face(bool active)
{
    if (active) {
        btn_toggle_->setText(QStringLiteral("⏹  Zatrzymaj Ochronę"));
        btn_toggle_->setStyleSheet(button_style(DANGER, DANGER_HOVER, button_text, 12));
    } else {
        btn_toggle_->setText(QStringLiteral("🛡  Aktywuj Ochronę"));
        btn_toggle_->setStyleSheet(button_style(SUCCESS, SUCCESS_HOVER, button_text, 12));
    }
}

void ProximityGUI::set_scan_face(bool searching)
{
    btn_scan_->setEnabled(!searching);
    btn_scan_->setText(searching ? QStringLiteral("⏳ Szukam…") : QStringLiteral("🔍 Skanuj"));
}

void ProximityGUI::set_calibration_buttons_enabled(bool enabled)
{
    // Set before set_pause_face(), which reads it to decide on the pause and calibrate buttons.
    calibrating_ = !enabled;
    btn_scan_->setEnabled(enabled);
    btn_toggle_->setEnabled(enabled);
    set_pause_face();
}

// Works out the pause row from the three state flags alone, so it may be called at any time and as
// often as needed. While protection is off the whole row is hidden, whatever its buttons say.
void ProximityGUI::set_pause_face()
{
    pause_row_->setVisible(is_active_);
    for (QPushButton* pause : {btn_pause_short_, btn_pause_long_, btn_pause_open_}) {
        pause->setVisible(!paused_);
        // A calibration holds the monitor itself.
        pause->setEnabled(!calibrating_);
    }
    btn_resume_->setVisible(paused_);
    // Calibrating would run the monitor again behind the pause.
    btn_calibrate_->setEnabled(!calibrating_ && !paused_);
    if (on_protection_change_)
        on_protection_change_();
}

// Resets only the fields; callers follow up with set_pause_face() to bring the buttons in line.
void ProximityGUI::end_pause_face()
{
    paused_ = false;
    pause_confirmed_ = false;
    pause_until_.reset();
}

void ProximityGUI::set_pause_callbacks(PauseCallback pause, ResumeCallback resume)
{
    pause_callback_ = std::move(pause);
    resume_callback_ = std::move(resume);
}

// Empty when not paused, so callers set paused_ before they use the result. A pause that was asked
// for but not yet confirmed has its own wording, and one without an end time reads as lasting
// until it is resumed.
std::optional<QString> ProximityGUI::pause_text() const
{
    if (!paused_)
        return std::nullopt;
    if (!pause_confirmed_)
        return QStringLiteral("Wstrzymywanie ochrony…");
    if (!pause_until_)
        return QStringLiteral("Ochrona wstrzymana do wznowienia");
    return QStringLiteral("Ochrona wstrzymana do %1").arg(pause_until_->toString(QStringLiteral("HH:mm")));
}

// Shows the pause as requested before it is in force; show_pause_state() later confirms or refuses
// it. Returns false, with nothing changed, when no pause is possible now.
bool ProximityGUI::pause_protection(std::optional<double> seconds)
{
    if (!can_pause())
        return false;
    paused_ = true;
    set_live_status(QStringLiteral("⏳  %1").arg(*pause_text()), TEXT_PRIMARY);
    set_pause_face();
    if (pause_callback_)
        pause_callback_(seconds);
    return true;
}

void ProximityGUI::resume_protection()
{
    if (!paused_)
        return;
    // The pause is dropped from the display without waiting for an answer; a later message through
    // show_pause_state() replaces the interim text.
    end_pause_face();
    set_live_status(QStringLiteral("⏳  Wznawianie ochrony…"), TEXT_PRIMARY);
    set_pause_face();
    if (resume_callback_)
        resume_callback_();
}

void ProximityGUI::show_pause_state(const PauseState& state)
{
    // An answer may arrive after the user has stopped protection; it must not bring back a pause.
    if (!is_active_)
        return;
    switch (state.kind) {
    case PauseState::Kind::paused:
        paused_ = true;
        // The flags and the end time come before pause_text(), which would otherwise still give
        // the wording for an unconfirmed pause.
        pause_confirmed_ = true;
        pause_until_ = state.until;
        set_live_status(QStringLiteral("⏸  %1").arg(*pause_text()), WARNING);
        break;
    case PauseState::Kind::resumed:
        end_pause_face();
        set_live_status(QStringLiteral("⏳  Ochrona wznowiona, czekam na sygnał…"), TEXT_PRIMARY);
        break;
    case PauseState::Kind::refused:
        end_pause_face();
        set_live_status(QStringLiteral("⚠  Nie można wstrzymać: ochrona nie działa"), WARNING);
        break;
    }
    set_pause_face();
}

// `shown` need not be among `names`: after an empty scan the list holds only the placeholder while
// the box keeps the user's text. The entry is selected if there is one, and the text is set in
// both cases.
void ProximityGUI::replace_devices(const QStringList& names, const QString& shown)
{
    device_combo_->clear();
    device_combo_->addItems(names);
    const int index = names.indexOf(shown);
    if (index >= 0)
        device_combo_->setCurrentIndex(index);
    device_combo_->setEditText(shown);
}

void ProximityGUI::on_scan_click()
{
    set_scan_face(true);
    if (scan_callback_)
        scan_callback_();
}

// Keeps the user's choice across a scan even if the device was not heard. With A chosen and B, C
// found, the list becomes A, B, C and A stays shown; with only a placeholder in the box, B is
// shown.
void ProximityGUI::update_devices_list(QStringList devices)
{
    const QString current = device_combo_->currentText();
    const bool real_choice = is_usable_name(current);
    if (devices.isEmpty()) {
        replace_devices({not_found_placeholder}, current);
    } else {
        if (real_choice && !devices.contains(current))
            devices.prepend(current);
        replace_devices(devices, real_choice ? current : devices.first());
    }
    set_scan_face(false);
}

void ProximityGUI::show_scan_failure(const BleError& error)
{
    set_scan_face(false);
    // While protection is on, the card shows the monitor's state.
    if (!is_active_)
        show_ble_error(error, WARNING);
}

void ProximityGUI::update_live_status(double smoothed, int current, bool is_locked)
{
    // While paused the card says until when; a late reading does not hide it.
    if (!is_active_ || paused_)
        return;
    // While locked the card shows the lock and leaves the numbers out.
    if (is_locked) {
        set_live_status(QStringLiteral("🔴  ZABLOKOWANE!  (Czekam na sygnał)"), DANGER);
        return;
    }
    set_live_status(QStringLiteral("🟢  EMA: %1 dBm  │  Live: %2 dBm").arg(one_decimal(smoothed)).arg(current),
                    SUCCESS);
}

void ProximityGUI::show_scanner_error(const BleError& error)
{
    if (!is_active_ || paused_)
        return;
    show_ble_error(error, DANGER);
}

// Unlike readings and scanner errors, a failed lock is reported during a pause too; only
// switched-off protection hides it.
void ProximityGUI::show_lock_failed()
{
    if (!is_active_)
        return;
    set_live_status(QStringLiteral("⚠  Blokada nie powiodła się!"), DANGER);
}

void ProximityGUI::show_lock_unconfirmed()
{
    if (!is_active_)
        return;
    set_live_status(QStringLiteral("⚠  Blokada niepotwierdzona"), WARNING);
}

void ProximityGUI::start_protection(const QStringList& targets)
{
    is_active_ = true;
    // A new start leaves nothing of an earlier pause behind, which would otherwise keep readings
    // off the card.
    end_pause_face();
    set_toggle_face(true);
    hand_over_watch(targets);
    set_pause_face();
}

// Used both for a fresh start and after a calibration, so the callback receives what the sliders
// hold at that moment. is_active_ is left alone.
void ProximityGUI::hand_over_watch(const QStringList& targets)
{
    const int threshold = slider_rssi_->get();
    const double delay = slider_time_->value();
    // The monitor starts afresh and tells again who it hears.
    followed_.clear();
    followed_tooltip_.clear();
    if (start_callback_)
        start_callback_(targets, threshold, delay);
    // Written after the callback, so this text replaces any status the callback itself has set.
    // The tooltip cleared above takes effect here as well.
    set_live_status(QStringLiteral("⏳  Uruchamianie…"), TEXT_PRIMARY);
}

void ProximityGUI::toggle_protection()
{
    if (!is_active_) {
        const QStringList targets = chosen_devices();
        if (targets.isEmpty()) {
            set_live_status(QStringLiteral("⚠  Wybierz urządzenie!"), WARNING);
            return;
        }
        start_protection(targets);
        return;
    }
    stop_protection();
}

void ProximityGUI::stop_protection()
{
    // exchange() reads and clears the flag in one step. The display is reset only if protection
    // was on, whereas the stop callback runs in either case.
    if (is_active_.exchange(false)) {
        followed_.clear();
        followed_tooltip_.clear();
        set_toggle_face(false);
        set_live_status(QStringLiteral("●  Zatrzymano"), TEXT_SECONDARY);
    }
    // A stop ends a pause too.
    end_pause_face();
    set_pause_face();
    if (stop_callback_)
        stop_callback_();
}

void ProximityGUI::on_calibrate_click()
{
    const QString target = device_combo_->currentText();
    if (!is_usable_name(target)) {
        set_calibrate_status(QStringLiteral("Wybierz urządzenie!"), &DANGER);
        return;
    }
    // The button is off while paused; a click that comes anyway is refused.
    if (paused_) {
        set_calibrate_status(QStringLiteral("Najpierw wznów ochronę!"), &DANGER);
        return;
    }
    set_calibration_buttons_enabled(false);
    set_calibrate_status(QString(), nullptr);
    // The window is opened before the callback, so a result that the callback brings at once
    // already has a place to appear.
    calib_window_ = new CalibrationWindow(*this, target, clock_);
    // Only a result closes it.
    calib_window_->set_close_action([] {});
    if (calibrate_callback_)
        calibrate_callback_(target);
}

void ProximityGUI::finish_calibration(bool success, std::optional<int> new_threshold, const QString& message)
{
    // Also clears calibrating_, whatever the outcome, so a failed measurement does not leave the
    // buttons locked.
    set_calibration_buttons_enabled(true);
    // A success without a threshold has nothing to apply and is treated as a failure.
    if (success && new_threshold) {
        const int threshold = clamp_threshold(*new_threshold);
        slider_rssi_->set(threshold);
        // The slider's set() does not run its command, so the label has to be updated by hand.
        update_rssi_label(threshold);
        set_calibrate_status(QStringLiteral("✓  Próg: %1 dBm").arg(threshold), &SUCCESS);
        if (calib_window_)
            calib_window_->show_success(threshold);
    } else {
        set_calibrate_status(message.isEmpty() ? QStringLiteral("Błąd kalibracji!") : message, &DANGER);
        // The raw message is passed on even when empty, because the window has its own fallback
        // text.
        if (calib_window_)
            calib_window_->show_failure(message);
    }

    // The measurement paused the monitor; protection shown as on goes on
    // with what the window now shows, which the controller saves and hands
    // to the paused monitor.
    if (is_active_) {
        // The selection is read again now. If no device is left to watch, toggle_protection()
        // stops protection, since is_active_ is true here.
        const QStringList targets = chosen_devices();
        if (!targets.isEmpty())
            hand_over_watch(targets);
        else
            toggle_protection();
    }
}

// Each setting is optional, and one that is absent leaves its control as it is. With A as `target`
// and B, A, C as `targets`, the names become A, B, C: A goes into the box, B and C become the
// extra devices.
void ProximityGUI::apply_settings(const LoadedSettings& config)
{
    // `target` first, then the rest of `targets`; a file with only
    // `targets` starts with its first.
    QStringList names;
    if (config.target && !config.target->isEmpty())
        names << *config.target;
    for (const QString& name : config.targets.value_or(QStringList()))
        if (!names.contains(name))
            names << name;
    if (!names.isEmpty()) {
        replace_devices(names, names.first());
        set_extra_devices(names.mid(1));
    }
    if (config.threshold) {
        const int threshold = clamp_threshold(*config.threshold);
        slider_rssi_->set(threshold);
        update_rssi_label(threshold);
    }
    if (config.timeout) {
        // The slider holds whole seconds only; the label shows what it holds.
        const double given = std::isnan(*config.timeout) ? delay_min : std::trunc(*config.timeout);
        // NaN was replaced above because it passes through a clamp unchanged. Clamping comes
        // before the cast, as converting a double outside the range of int is undefined.
        const double whole = std::clamp(given, double(delay_min), double(delay_max));
        // Blocks the slider's signals while a stored value is loaded, so it is not handled as a
        // change by the user; the label is therefore set directly.
        const QSignalBlocker quiet(slider_time_);
        slider_time_->setValue(int(whole));
        update_time_label(slider_time_->value());
    }
}

void ProximityGUI::closeEvent(QCloseEvent* event)
{
    // Qt must not close the window by itself; on_closing() decides between hiding and quitting.
    // The event is ignored first, so this holds even if that step throws.
    event->ignore();
    guarded([this] { on_closing(); });
}

// With a hide callback the window lives on and can be brought back; without one, closing is final.
void ProximityGUI::on_closing()
{
    if (on_hide_callback_)
        on_hide_callback_();
    else
        force_close();
}

void ProximityGUI::force_close()
{
    // Set before hide(), so that whatever runs from there on already finds the window closed. The
    // object itself is deleted only once control is back in the event loop, which lets the calls
    // still on the stack finish.
    closed_ = true;
    hide();
    deleteLater();
}

} // namespace korvane
