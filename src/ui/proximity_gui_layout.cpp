/*
 * Builds the main window once, from the constructor: build() creates the widgets from top to
 * bottom, and section() and card() append to main_layout_, so the order of calls is the order on
 * screen. pack() places each block with its distances, and Qt's parent tree takes ownership of the
 * widgets made with plain new. Signals are connected at the end, when the widgets they reach
 * exist, and most of them are clicks that run through guarded(). The icon alone is loaded later,
 * by a timer.
 */
#include "ui/proximity_gui.h"

#include "core/pause_lengths.h"
#include "ui/distance_slider.h"
#include "ui/status_label.h"
#include "ui/theme.h"
#include "ui/window_style.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSlider>
#include <QTimer>
#include <QVBoxLayout>

// How the main window is built and laid out; what its widgets do is in
// proximity_gui.cpp.
namespace korvane {

namespace {

// With these numbers status_width is 430 - 32 - 2 - 2 = 394. A change to the margins of
// main_layout_ or to the border or margins in card() has to be carried into that sum.
constexpr int window_w = 430;
constexpr int window_h = 620;
// The room inside a card: the window less its margins, the card's border
// and the card's own margins.
constexpr int status_width = window_w - 2 * 16 - 2 * 1 - 2 * 1;
const QColor calibrate_text{0x1a, 0x1a, 0x2e};

// Adds `widget` to a vertical layout with outer margins, the way a packed
// widget keeps its distance from its neighbours.
void pack(QVBoxLayout& layout, QWidget* widget, int above, int below, int left = 0, int right = 0,
          Qt::Alignment alignment = Qt::AlignHCenter)
{
    // The distances above and below are spacing items of the outer layout, those at the sides are
    // the row's margins. The default alignment centres the widget at its own size; an empty one,
    // {}, lets it fill the row. The row has no parent when the widget goes in; addLayout() then
    // gives both to the window that owns `layout`.
    layout.addSpacing(above);
    auto* row = new QHBoxLayout;
    row->setContentsMargins(left, 0, right, 0);
    row->setSpacing(0);
    row->addWidget(widget, 0, alignment);
    layout.addLayout(row);
    layout.addSpacing(below);
}

} // namespace

// The callbacks are moved into place before build() runs, and build() comes last because it needs
// the theme in place and makes every widget. palette() returns a copy, so the new Window colour
// counts only once setPalette() hands it back.
ProximityGUI::ProximityGUI(StartCallback start_callback, StopCallback stop_callback, ScanCallback scan_callback,
                           CalibrateCallback calibrate_callback, const QString& resource_dir, Clock& clock)
    : clock_(clock),
      start_callback_(std::move(start_callback)),
      stop_callback_(std::move(stop_callback)),
      scan_callback_(std::move(scan_callback)),
      calibrate_callback_(std::move(calibrate_callback))
{
    setWindowTitle(QStringLiteral("Korvane"));
    setFixedSize(window_w, window_h);
    setAutoFillBackground(true);
    // The icon is read and scaled on the first turn of the event loop,
    // after the window is shown: the first frame does not need it.
    QTimer::singleShot(0, this, [this, resource_dir] { set_icons(resource_dir); });
    apply_dark_theme();
    QPalette background = palette();
    background.setColor(QPalette::Window, BG_DARK);
    setPalette(background);
    build(resource_dir);
}

// Both files go into one QIcon, so Qt can choose among their sizes. Either may be missing: with
// neither, the window icon is left alone, and without a readable PNG the application's default
// icon is not set.
void ProximityGUI::set_icons(const QString& resource_dir)
{
    const QDir dir(resource_dir);
    QIcon icon;
    const QString ico = dir.filePath(QStringLiteral("logo.ico"));
    if (QFileInfo::exists(ico))
        icon.addFile(ico);
    const QString png = dir.filePath(QStringLiteral("logo.png"));
    if (QFileInfo::exists(png)) {
        const QPixmap image(png);
        if (!image.isNull()) {
            icon.addPixmap(image);
            // The default of every later window, the calibration window too.
            QApplication::setWindowIcon(QIcon(image));
        }
    }
    if (!icon.isNull())
        setWindowIcon(icon);
}

void ProximityGUI::build(const QString& resource_dir)
{
    auto* window_layout = new QVBoxLayout(this);
    window_layout->setContentsMargins(0, 0, 0, 0);
    main_ = new QWidget;
    window_layout->addWidget(main_);
    main_layout_ = new QVBoxLayout(main_);
    main_layout_->setContentsMargins(16, 12, 16, 12); // status_width counts on these
    main_layout_->setSpacing(0);

    auto* hdr = new QWidget;
    auto* hdr_layout = new QHBoxLayout(hdr);
    hdr_layout->setContentsMargins(0, 0, 0, 0);
    auto* title = new QLabel(QStringLiteral("🔒 Korvane"));
    title->setFont(ui_font(22, true));
    set_text_colour(*title, TEXT_PRIMARY);
    auto* subtitle = new QLabel(QStringLiteral("Ochrona zbliżeniowa BLE"));
    subtitle->setFont(ui_font(10));
    set_text_colour(*subtitle, TEXT_SECONDARY);
    subtitle->setContentsMargins(0, 6, 0, 6);
    hdr_layout->addWidget(title, 0, Qt::AlignLeft | Qt::AlignVCenter);
    hdr_layout->addStretch(1);
    hdr_layout->addWidget(subtitle, 0, Qt::AlignRight | Qt::AlignVCenter);
    // The empty alignment stretches the header over the full width; only then can the stretch
    // between title and subtitle push them to opposite edges.
    pack(*main_layout_, hdr, 0, 6, 0, 0, {});

    // The device.
    section(QStringLiteral("📡  Urządzenie BLE"));
    QFrame* dev_card = card();
    auto* dev_row = new QWidget;
    auto* dev_row_layout = new QHBoxLayout(dev_row);
    dev_row_layout->setContentsMargins(0, 0, 0, 0);
    dev_row_layout->setSpacing(0);
    device_combo_ = new QComboBox;
    // In an editable box currentText() is the edit line, which need not match a list entry, and
    // chosen_devices() reads exactly that. The placeholder set below is not a usable name, so
    // nothing counts as chosen yet.
    device_combo_->setEditable(true);
    // The list holds what scans and settings put there; typing only shows.
    device_combo_->setInsertPolicy(QComboBox::NoInsert);
    device_combo_->addItem(choose_placeholder);
    device_combo_->setEditText(choose_placeholder);
    device_combo_->setFont(ui_font(12));
    device_combo_->view()->setFont(ui_font(11));
    // The widths in this row are tight: 225 + 4 + 32 + 110 = 371, and the card offers 394 less the
    // side margins of 10 each, so 374. Only 3 pixels are left for the stretch.
    device_combo_->setFixedWidth(225);
    device_combo_->setMinimumHeight(28);
    device_combo_->setStyleSheet(QStringLiteral("QComboBox { border: 1px solid %1; border-radius: 6px; padding: 2px 6px; "
                                                "background: #343638; }")
                                     .arg(CARD_BORDER.name()));
    btn_scan_ = new QPushButton;
    btn_scan_->setFont(ui_font(12, true));
    btn_scan_->setFixedWidth(110);
    btn_scan_->setMinimumHeight(28);
    btn_scan_->setStyleSheet(button_style(ACCENT, ACCENT_HOVER, button_text, 8));
    set_scan_face(false);
    // Further devices to follow, for whoever carries more than one.
    btn_devices_ = new QPushButton;
    btn_devices_->setFont(ui_font(12, true));
    btn_devices_->setFixedWidth(32);
    btn_devices_->setMinimumHeight(28);
    btn_devices_->setStyleSheet(button_style(ACCENT, ACCENT_HOVER, button_text, 8));
    devices_menu_ = new QMenu(this);
    // Writes the text and tooltip of btn_devices_, so the button must exist by now. With no extra
    // devices yet it shows "+".
    update_devices_button();
    connect(btn_devices_, &QPushButton::clicked, this, [this] { guarded([this] { on_devices_click(); }); });
    dev_row_layout->addWidget(device_combo_);
    dev_row_layout->addSpacing(4);
    dev_row_layout->addWidget(btn_devices_);
    dev_row_layout->addStretch(1);
    dev_row_layout->addWidget(btn_scan_);
    pack(*static_cast<QVBoxLayout*>(dev_card->layout()), dev_row, 8, 8, 10, 10, {});

    // The threshold.
    section(QStringLiteral("📏  Próg czułości RSSI"));
    QFrame* rssi_card = card();
    auto& rssi_layout = *static_cast<QVBoxLayout*>(rssi_card->layout());
    lbl_rssi_ = new QLabel(QStringLiteral("Próg: -70 dBm"));
    lbl_rssi_->setFont(ui_font(13, true));
    set_text_colour(*lbl_rssi_, TEXT_PRIMARY);
    pack(rssi_layout, lbl_rssi_, 8, 0);
    // The start value -70 is written here and again in the text of lbl_rssi_; change both
    // together. The label is made first, so it exists whenever this callback runs.
    slider_rssi_ = new DistanceSlider(nullptr, resource_dir, [this](int value) { update_rssi_label(value); }, -70);
    pack(rssi_layout, slider_rssi_, 0, 4);
    btn_calibrate_ = new QPushButton(QStringLiteral("⚙  Kalibruj dystans (~5 m)"));
    btn_calibrate_->setFont(ui_font(11, true));
    btn_calibrate_->setFixedSize(220, 30);
    btn_calibrate_->setStyleSheet(button_style(WARNING, WARNING_HOVER, calibrate_text, 8));
    pack(rssi_layout, btn_calibrate_, 0, 2);
    lbl_calibrate_status_ = new QLabel;
    lbl_calibrate_status_->setFont(ui_font(10, true));
    lbl_calibrate_status_->setAlignment(Qt::AlignCenter);
    // The label starts empty; reserving one line of its font keeps the cards below from moving
    // when a status text appears.
    lbl_calibrate_status_->setMinimumHeight(QFontMetrics(ui_font(10, true)).height());
    pack(rssi_layout, lbl_calibrate_status_, 0, 6);

    // The delay.
    section(QStringLiteral("⏱  Opóźnienie blokady"));
    QFrame* time_card = card();
    auto& time_layout = *static_cast<QVBoxLayout*>(time_card->layout());
    lbl_time_ = new QLabel(QStringLiteral("Czas: 1 s"));
    lbl_time_->setFont(ui_font(13, true));
    set_text_colour(*lbl_time_, TEXT_PRIMARY);
    pack(time_layout, lbl_time_, 8, 2);
    slider_time_ = new QSlider(Qt::Horizontal);
    // The range comes before the value because setValue() clamps to the range in force. The value
    // 1 must lie within delay_min and delay_max, or the slider would stand elsewhere than the "1
    // s" in lbl_time_.
    slider_time_->setRange(delay_min, delay_max);
    slider_time_->setSingleStep(1);
    slider_time_->setPageStep(1);
    slider_time_->setValue(1);
    slider_time_->setFixedWidth(310);
    // The handle is taller than its groove by the negative margin: 4 + 6 + 6 = 16 pixels, equal to
    // its width, which with a radius of 8 makes a circle.
    slider_time_->setStyleSheet(
        QStringLiteral("QSlider::groove:horizontal { height: 4px; background: %1; border-radius: 2px; }"
                       "QSlider::sub-page:horizontal { background: %2; border-radius: 2px; }"
                       "QSlider::handle:horizontal { background: %2; width: 16px; margin: -6px 0; border-radius: 8px; }"
                       "QSlider::handle:horizontal:hover { background: %3; }")
            .arg(TRACK_BG.name(), ACCENT.name(), ACCENT_HOVER.name()));
    pack(time_layout, slider_time_, 0, 10, 20, 20);

    // The live status, without a section title.
    QFrame* status_card = card();
    lbl_live_rssi_ = new StatusLabel;
    lbl_live_rssi_->setFont(ui_font(14, true));
    lbl_live_rssi_->setAlignment(Qt::AlignCenter);
    // The status changes with every reading. A label of fixed size takes a
    // new text without laying out the window again: the card's whole width,
    // and the height of its tallest text, a reading with its coloured dot.
    lbl_live_rssi_->setText(QStringLiteral("🟢  EMA: -100.0 dBm  │  Live: -100 dBm"));
    // The sample text is there to be measured, so font and text are set before sizeHint() is
    // asked. Only the height of the hint is used, and set_live_status() replaces the sample below.
    lbl_live_rssi_->setFixedSize(status_width, lbl_live_rssi_->sizeHint().height());
    // Opaque, in the card's colour: a new reading repaints the label alone,
    // not the rounded card behind it.
    QPalette status_palette = lbl_live_rssi_->palette();
    status_palette.setColor(QPalette::Window, CARD_BG);
    lbl_live_rssi_->setPalette(status_palette);
    lbl_live_rssi_->setAutoFillBackground(true);
    set_live_status(QStringLiteral("●  Oczekuje na start"), TEXT_SECONDARY);
    pack(*static_cast<QVBoxLayout*>(status_card->layout()), lbl_live_rssi_, 12, 12);

    is_active_ = false;

    btn_toggle_ = new QPushButton;
    btn_toggle_->setFont(ui_font(16, true));
    btn_toggle_->setFixedSize(390, 50);
    set_toggle_face(false);
    pack(*main_layout_, btn_toggle_, 10, 5);

    // The pause, under the toggle: shown only while protection runs.
    pause_row_ = new QWidget;
    pause_row_->setFixedWidth(390);
    auto* pause_layout = new QHBoxLayout(pause_row_);
    pause_layout->setContentsMargins(0, 0, 0, 0);
    pause_layout->setSpacing(6);
    // Each button gets the same stretch, so the three share the row evenly while their texts fit:
    // 390 - 2 * 6 = 378, or 126 each. A hidden button takes no room, so btn_resume_ alone gets the
    // full 390.
    const auto pause_button = [pause_layout](const QString& text, const QString& tip) {
        auto* button = new QPushButton(text);
        button->setToolTip(tip);
        button->setFont(ui_font(11, true));
        button->setMinimumHeight(32);
        button->setStyleSheet(button_style(WARNING, WARNING_HOVER, calibrate_text, 8));
        pause_layout->addWidget(button, 1);
        return button;
    };
    btn_pause_short_ = pause_button(QStringLiteral("⏸  15 min"), QStringLiteral("Wstrzymaj ochronę na 15 minut"));
    btn_pause_long_ = pause_button(QStringLiteral("⏸  1 godz."), QStringLiteral("Wstrzymaj ochronę na 1 godzinę"));
    btn_pause_open_ = pause_button(QStringLiteral("⏸  Do odwołania"), QStringLiteral("Wstrzymaj ochronę do odwołania"));
    btn_resume_ = new QPushButton(QStringLiteral("▶  Wznów ochronę"));
    btn_resume_->setFont(ui_font(11, true));
    btn_resume_->setMinimumHeight(32);
    btn_resume_->setStyleSheet(button_style(SUCCESS, SUCCESS_HOVER, button_text, 8));
    pause_layout->addWidget(btn_resume_, 1);
    pack(*main_layout_, pause_row_, 0, 5);
    // Row and resume button are hidden separately. A widget hidden explicitly stays hidden when
    // its parent is shown, so showing the row alone brings up the three pause buttons without
    // btn_resume_.
    pause_row_->setVisible(false);
    btn_resume_->setVisible(false);
    // Takes up the spare height of the fixed-size window, so the blocks above keep to the top
    // whether the pause row is shown or not.
    main_layout_->addStretch(1);

    // Qt does not support exceptions that leave a slot, so each click handler runs inside
    // guarded().
    connect(btn_scan_, &QPushButton::clicked, this, [this] { guarded([this] { on_scan_click(); }); });
    connect(btn_calibrate_, &QPushButton::clicked, this, [this] { guarded([this] { on_calibrate_click(); }); });
    connect(btn_toggle_, &QPushButton::clicked, this, [this] { guarded([this] { toggle_protection(); }); });
    connect(btn_pause_short_, &QPushButton::clicked, this,
            [this] { guarded([this] { pause_protection(PAUSE_SHORT_SECONDS); }); });
    connect(btn_pause_long_, &QPushButton::clicked, this,
            [this] { guarded([this] { pause_protection(PAUSE_LONG_SECONDS); }); });
    // An unset length asks for a pause without an end, which lasts until protection is resumed.
    connect(btn_pause_open_, &QPushButton::clicked, this,
            [this] { guarded([this] { pause_protection(std::nullopt); }); });
    connect(btn_resume_, &QPushButton::clicked, this, [this] { guarded([this] { resume_protection(); }); });
    // Connected after the slider got its first value, so that value does not pass through
    // update_time_label(); the label shows the text it was built with until the slider moves.
    connect(slider_time_, &QSlider::valueChanged, this, [this](int value) { update_time_label(value); });

    on_hide_callback_ = nullptr;
}

// The empty alignment lets the label span the window's width, and its own alignment keeps the text
// at the left. It belongs to the card made next only by the order of the calls.
QLabel* ProximityGUI::section(const QString& text)
{
    auto* label = new QLabel(text);
    label->setFont(ui_font(11, true));
    set_text_colour(*label, TEXT_SECONDARY);
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    label->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    pack(*main_layout_, label, 8, 2, 5, 5, {});
    return label;
}

// The frame joins main_layout_ while still empty and the caller fills it afterwards. Callers cast
// its layout() to QVBoxLayout without a check, so it must stay one.
QFrame* ProximityGUI::card()
{
    auto* frame = new QFrame;
    // The name ties the style to this frame. QLabel derives from QFrame, so a plain QFrame rule
    // would draw the border and background on the labels inside the card as well.
    frame->setObjectName(QStringLiteral("card"));
    frame->setStyleSheet(QStringLiteral("QFrame#card { background: %1; border: 1px solid %2; border-radius: 10px; }")
                             .arg(CARD_BG.name(), CARD_BORDER.name()));
    auto* layout = new QVBoxLayout(frame);
    layout->setContentsMargins(1, 1, 1, 1);
    layout->setSpacing(0);
    pack(*main_layout_, frame, 0, 2, 0, 0, {});
    return frame;
}

} // namespace korvane
