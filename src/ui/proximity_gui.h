#pragma once

#include "ble/ble_scanner.h"
#include "core/clock.h"
#include "core/system_clock.h"
#include "handover/gui_message.h"
#include "settings/settings.h"
#include "ui/calibration_window.h"
#include "ui/resource_dir.h"

#include <QPointer>
#include <QWidget>

#include <atomic>
#include <functional>
#include <optional>

class QComboBox;
class QFrame;
class QLabel;
class QMenu;
class QPushButton;
class QSlider;
class QVBoxLayout;

namespace korvane {

class DistanceSlider;

// The main window: the device, the threshold and the delay, the live status
// and the toggle that starts and stops protection. It never waits for the
// controller: requests go out through the callbacks, answers come back as
// calls of its public operations on the GUI thread.
//
// force_close() destroys the window, so it must live on the heap.
class ProximityGUI final : public QWidget {
public:
    // The devices in the user's order: the one the combo box shows first.
    using StartCallback = std::function<void(const QStringList& targets, int threshold, double timeout)>;
    using StopCallback = std::function<void()>;
    using ScanCallback = std::function<void()>;
    using CalibrateCallback = std::function<void(const QString& target)>;
    using PauseCallback = std::function<void(std::optional<double> seconds)>;
    using ResumeCallback = std::function<void()>;

    static inline const QString choose_placeholder = QStringLiteral("<Wybierz lub skanuj>");
    static inline const QString not_found_placeholder = QStringLiteral("<Nie znaleziono>");
    // Any name a device can advertise, "<Mój>" too; only the list's two
    // placeholders and nothing at all are not names.
    static bool is_usable_name(const QString& text);

    // `clock` times the calibration window and must outlive this window.
    ProximityGUI(StartCallback start_callback, StopCallback stop_callback, ScanCallback scan_callback,
                 CalibrateCallback calibrate_callback = {}, const QString& resource_dir = resource_directory(),
                 Clock& clock = system_clock());

    // What the close button does once set; unset, it destroys the window.
    void set_on_hide_callback(std::function<void()> callback) { on_hide_callback_ = std::move(callback); }

    // What the pause buttons ask for: a pause of the seconds given, or
    // until resumed when unset, and the resume.
    void set_pause_callbacks(PauseCallback pause, ResumeCallback resume);
    // Called whenever protection is shown started, stopped, paused or
    // resumed, so that the tray can follow.
    void set_on_protection_change(std::function<void()> callback) { on_protection_change_ = std::move(callback); }

    // Whether protection is on as the window shows it; safe from any thread.
    bool is_active() const { return is_active_.load(); }
    // Whether protection is shown paused (asked for or confirmed).
    bool is_paused() const { return paused_; }
    // Whether a pause may be asked for now: protection runs, unpaused, and
    // no calibration holds the monitor.
    bool can_pause() const { return is_active_ && !paused_ && !calibrating_; }
    // While paused, until when, in words: "Ochrona wstrzymana do 14:35".
    std::optional<QString> pause_text() const;

    void update_devices_list(QStringList devices);
    // Devices followed beside the one the combo box shows, in the order
    // chosen. Repeats and the shown device are left out when protection starts.
    QStringList extra_devices() const { return extra_devices_; }
    void set_extra_devices(const QStringList& names);
    // Every device protection would start with, the shown one first; empty
    // while the combo box shows no usable name.
    QStringList chosen_devices() const;
    // Which sender a followed device is heard from, for the status tooltip.
    void show_followed_device(const QString& target, const QString& address, bool paired);
    // A discovery that failed: the list stays as it was, the scan button
    // comes back, and the reason shows while protection is off.
    void show_scan_failure(const BleError& error);
    void update_live_status(double smoothed, int current, bool is_locked);
    void show_scanner_error(const BleError& error);
    // A lock that did not take: shown instead of the locked text.
    void show_lock_failed();
    // A lock was asked for, but nothing confirmed it: not shown as locked.
    void show_lock_unconfirmed();
    void toggle_protection();
    // A pause of running protection, for `seconds` or until resumed; not
    // while protection is off, already paused or calibrating. Returns
    // whether it was asked for.
    bool pause_protection(std::optional<double> seconds);
    void resume_protection();
    // What the controller reports of a pause.
    void show_pause_state(const PauseState& state);
    void finish_calibration(bool success, std::optional<int> new_threshold = std::nullopt,
                            const QString& message = {});
    void apply_settings(const LoadedSettings& config);
    void on_closing();
    // Stops protection and shows it off; a stop when it is off changes
    // nothing visible but still stops a monitor that may run.
    void stop_protection();
    // Hides the window for good and destroys it once control returns to
    // the event loop; from then on it takes no more messages.
    void force_close();
    bool is_closed() const { return closed_; }

    QComboBox* device_combo() const { return device_combo_; }
    QPushButton* btn_scan() const { return btn_scan_; }
    // Opens the menu of further devices to follow.
    QPushButton* btn_devices() const { return btn_devices_; }
    QMenu* devices_menu() const { return devices_menu_; }
    QLabel* lbl_rssi() const { return lbl_rssi_; }
    DistanceSlider* slider_rssi() const { return slider_rssi_; }
    QPushButton* btn_calibrate() const { return btn_calibrate_; }
    QLabel* lbl_calibrate_status() const { return lbl_calibrate_status_; }
    QLabel* lbl_time() const { return lbl_time_; }
    QSlider* slider_time() const { return slider_time_; }
    QLabel* lbl_live_rssi() const { return lbl_live_rssi_; }
    QPushButton* btn_toggle() const { return btn_toggle_; }
    QPushButton* btn_pause_short() const { return btn_pause_short_; }
    QPushButton* btn_pause_long() const { return btn_pause_long_; }
    QPushButton* btn_pause_open() const { return btn_pause_open_; }
    QPushButton* btn_resume() const { return btn_resume_; }
    // The latest calibration window while it exists.
    CalibrationWindow* calib_window() const { return calib_window_.data(); }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void set_icons(const QString& resource_dir);
    void build(const QString& resource_dir);
    QLabel* section(const QString& text);
    QFrame* card();

    void update_rssi_label(double value);
    void update_time_label(double value);
    void on_scan_click();
    void on_calibrate_click();
    void start_protection(const QStringList& targets);
    // Sends the devices and the sliders' values through the start callback:
    // a start, or after a calibration, the monitor's resume.
    void hand_over_watch(const QStringList& targets);
    void on_devices_click();
    void fill_devices_menu();
    void toggle_extra_device(const QString& name, bool followed);
    void update_devices_button();
    void set_live_status(const QString& text, const QColor& colour);
    void show_ble_error(const BleError& error, const QColor& colour);
    void set_calibrate_status(const QString& text, const QColor* colour);
    void set_toggle_face(bool active);
    void set_scan_face(bool searching);
    void set_calibration_buttons_enabled(bool enabled);
    // Shows the pause buttons or the resume button as protection is, and
    // tells the tray.
    void set_pause_face();
    void end_pause_face();
    void replace_devices(const QStringList& names, const QString& shown);
    // A button or slider action: an error ends the action only.
    void guarded(const std::function<void()>& action);

    Clock& clock_;
    StartCallback start_callback_;
    StopCallback stop_callback_;
    ScanCallback scan_callback_;
    CalibrateCallback calibrate_callback_;
    std::function<void()> on_hide_callback_;
    PauseCallback pause_callback_;
    ResumeCallback resume_callback_;
    std::function<void()> on_protection_change_;
    // Written on the GUI thread, read by the tray too.
    std::atomic<bool> is_active_{false};

    QWidget* main_ = nullptr;
    QVBoxLayout* main_layout_ = nullptr;
    QComboBox* device_combo_ = nullptr;
    QPushButton* btn_scan_ = nullptr;
    QPushButton* btn_devices_ = nullptr;
    QMenu* devices_menu_ = nullptr;
    QStringList extra_devices_;
    // What each followed device is heard from, in the order first heard;
    // the live status's tooltip while no error shows there.
    QList<std::pair<QString, QString>> followed_;
    QString followed_tooltip_;
    QLabel* lbl_rssi_ = nullptr;
    DistanceSlider* slider_rssi_ = nullptr;
    QPushButton* btn_calibrate_ = nullptr;
    QLabel* lbl_calibrate_status_ = nullptr;
    QLabel* lbl_time_ = nullptr;
    QSlider* slider_time_ = nullptr;
    QLabel* lbl_live_rssi_ = nullptr;
    QPushButton* btn_toggle_ = nullptr;
    QWidget* pause_row_ = nullptr;
    QPushButton* btn_pause_short_ = nullptr;
    QPushButton* btn_pause_long_ = nullptr;
    QPushButton* btn_pause_open_ = nullptr;
    QPushButton* btn_resume_ = nullptr;
    bool paused_ = false;
    bool calibrating_ = false;
    // Set once the controller has confirmed the pause; the end, when it has one.
    bool pause_confirmed_ = false;
    std::optional<QDateTime> pause_until_;
    QPointer<CalibrationWindow> calib_window_;
    bool closed_ = false;
};

} // namespace korvane
