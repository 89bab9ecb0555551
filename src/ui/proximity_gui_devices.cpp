/*
 * Keeps the extra devices that protection follows beside the one shown in the combo box. A click
 * on the devices button rebuilds the menu from the combo box and that list; ticking an entry goes
 * through toggle_extra_device() to set_extra_devices(), which filters, caps and stores the names
 * and then renews the button. chosen_devices() joins both sources, shown device first, and
 * show_followed_device() gathers the senders into the live status's tooltip.
 */
#include "ui/proximity_gui.h"

#include <QAction>
#include <QComboBox>
#include <QLabel>
#include <QMenu>
#include <QPushButton>

#include <algorithm>

// The main window's further devices: the menu that picks them beside the one
// the combo box shows, and which sender each followed device is heard from.
namespace korvane {

// extra_devices_ may hold the shown device too, because set_extra_devices() does not compare with
// it; the repeat is dropped here. Shown "A" with extras "B", "A" gives "A", "B".
QStringList ProximityGUI::chosen_devices() const
{
    const QString shown = device_combo_->currentText();
    if (!is_usable_name(shown))
        return {};
    QStringList names{shown};
    for (const QString& name : extra_devices_)
        if (is_usable_name(name) && !names.contains(name))
            names << name;
    return names;
}

void ProximityGUI::set_extra_devices(const QStringList& names)
{
    // The list is emptied before `names` is read, so a caller must not pass extra_devices_ itself;
    // toggle_extra_device() passes a copy.
    extra_devices_.clear();
    // As many as the settings file can hold beside the shown one.
    for (const QString& name : names)
        if (is_usable_name(name) && !extra_devices_.contains(name) && extra_devices_.size() < max_targets - 1)
            extra_devices_ << name;
    update_devices_button();
}

void ProximityGUI::toggle_extra_device(const QString& name, bool followed)
{
    QStringList names = extra_devices_;
    if (followed)
        names << name;
    else
        names.removeAll(name);
    set_extra_devices(names);
}

void ProximityGUI::update_devices_button()
{
    if (extra_devices_.isEmpty()) {
        btn_devices_->setText(QStringLiteral("+"));
        btn_devices_->setToolTip(QStringLiteral("Śledź także inne urządzenia"));
    } else {
        btn_devices_->setText(QStringLiteral("+%1").arg(extra_devices_.size()));
        btn_devices_->setToolTip(QStringLiteral("Śledzone także: %1").arg(extra_devices_.join(QStringLiteral(", "))));
    }
}

void ProximityGUI::fill_devices_menu()
{
    devices_menu_->clear();
    devices_menu_->addAction(QStringLiteral("Śledź także:"))->setEnabled(false);
    // What the list offers and what is already chosen, but the shown device.
    const QString shown = device_combo_->currentText();
    QStringList names;
    for (int i = 0; i < device_combo_->count(); ++i)
        names << device_combo_->itemText(i);
    // A chosen device the combo box no longer lists must still be offered, or it could not be
    // unticked here.
    names << extra_devices_;
    QStringList offered;
    for (const QString& name : names)
        if (is_usable_name(name) && name != shown && !offered.contains(name))
            offered << name;
    if (offered.isEmpty()) {
        devices_menu_->addAction(QStringLiteral("Najpierw zeskanuj urządzenia"))->setEnabled(false);
        return;
    }
    for (const QString& name : offered) {
        QAction* action = devices_menu_->addAction(name);
        action->setCheckable(true);
        action->setChecked(extra_devices_.contains(name));
        // At the cap the unticked entries are greyed, while ticked ones stay usable so that room
        // can be made.
        action->setEnabled(action->isChecked() || extra_devices_.size() < max_targets - 1);
        // Connected after setChecked(), which would otherwise emit toggled and run
        // toggle_extra_device() while the menu is still being filled.
        connect(action, &QAction::toggled, this,
                [this, name](bool checked) { guarded([&] { toggle_extra_device(name, checked); }); });
    }
}

void ProximityGUI::on_devices_click()
{
    fill_devices_menu();
    devices_menu_->popup(btn_devices_->mapToGlobal(QPoint(0, btn_devices_->height())));
}

void ProximityGUI::show_followed_device(const QString& target, const QString& address, bool paired)
{
    if (!is_active_)
        return;
    const QString sender = QStringLiteral("%1, %2").arg(
        address.isEmpty() ? QStringLiteral("adres nieznany") : address,
        paired ? QStringLiteral("sparowane") : QStringLiteral("niesparowane"));
    auto it = std::find_if(followed_.begin(), followed_.end(), [&](const auto& entry) { return entry.first == target; });
    if (it == followed_.end())
        followed_.append({target, sender});
    else
        it->second = sender;
    // The two-string arg() fills both places in one pass, so a "%2" inside a device name stays as
    // it is.
    QStringList lines;
    for (const auto& [name, from] : followed_)
        lines << QStringLiteral("Śledzone urządzenie: %1 (%2)").arg(name, from);
    followed_tooltip_ = lines.join(QLatin1Char('\n'));
    lbl_live_rssi_->setToolTip(followed_tooltip_);
}

} // namespace korvane
