/*
 * Builds the tray menu once and afterwards only shows, hides or greys its items as protection
 * starts, pauses and stops. The menu and the tooltip text exist from construction, while the icon
 * comes later: setup_tray() makes it through icon(), which hands it the stored tooltip, so
 * show_protection() works before and after that. The show, stop and quit hooks are called without
 * a check and must be set; the pause and resume hooks may be empty.
 */
#include "desktop/tray.h"

#include "core/log.h"
#include "core/pause_lengths.h"
#include "desktop/xembed_tray.h"

#include <QDir>
#include <QFileInfo>
#include <QIcon>
#include <QImageReader>
#include <QPainter>
#include <QPixmap>

namespace korvane {

namespace {
const QString tray_name = QStringLiteral("Ostrend");
}

Tray::Tray(QString resource_dir, Hooks hooks, PauseHooks pause_hooks)
    : resource_dir_(std::move(resource_dir)), hooks_(std::move(hooks)), pause_hooks_(std::move(pause_hooks))
    , tool_tip_(tray_name)
{
    menu_.setTitle(tray_name);
    QAction* show = menu_.addAction(QStringLiteral("Pokaż panel"));
    menu_.setDefaultAction(show);
    connect(show, &QAction::triggered, this, &Tray::on_tray_show);
    connect(menu_.addAction(QStringLiteral("Zatrzymaj ochronę")), &QAction::triggered, this, &Tray::on_tray_stop);
    connect(menu_.addAction(QStringLiteral("Wyjdź")), &QAction::triggered, this, &Tray::on_tray_exit);

    // After the items above, which keep their places; shown only while
    // protection runs.
    pause_items_ << menu_.addSeparator();
    const std::pair<QString, std::optional<double>> pauses[] = {
        {QStringLiteral("Wstrzymaj na 15 minut"), PAUSE_SHORT_SECONDS},
        {QStringLiteral("Wstrzymaj na 1 godzinę"), PAUSE_LONG_SECONDS},
        {QStringLiteral("Wstrzymaj do odwołania"), std::nullopt},
    };
    for (const auto& [text, seconds] : pauses) {
        QAction* item = menu_.addAction(text);
        // The length is captured by value because the table of pauses is gone once the constructor
        // returns.
        connect(item, &QAction::triggered, this, [this, seconds] {
            if (pause_hooks_.pause)
                pause_hooks_.pause(seconds);
        });
        pause_items_ << item;
    }
    resume_item_ = menu_.addAction(QStringLiteral("Wznów ochronę"));
    connect(resume_item_, &QAction::triggered, this, [this] {
        if (pause_hooks_.resume)
            pause_hooks_.resume();
    });
    // Starts as stopped: pause and resume items hidden, the tooltip just the name.
    show_protection(false, std::nullopt);
}

void Tray::show_protection(bool running, const std::optional<QString>& pause_text, bool pause_allowed)
{
    // A pause text counts only while protection runs. With running true and the text "do 15:00",
    // the pause items hide, the resume item shows and the tooltip reads "Ostrend — do 15:00".
    const bool paused = running && pause_text;
    // The separator goes with whichever items follow it.
    pause_items_.first()->setVisible(running);
    // Index 0 is the separator, already handled above.
    for (qsizetype i = 1; i < pause_items_.size(); ++i) {
        pause_items_[i]->setVisible(running && !paused);
        pause_items_[i]->setEnabled(pause_allowed);
    }
    resume_item_->setVisible(paused);
    tool_tip_ = paused ? QStringLiteral("%1 — %2").arg(tray_name, *pause_text) : tray_name;
    if (icon_)
        icon_->setToolTip(tool_tip_);
}

QSystemTrayIcon& Tray::icon()
{
    if (icon_)
        return *icon_;
    icon_.emplace();
    // The icon does not take ownership of the menu. menu_ is declared before icon_ and so outlives
    // it; keep that order.
    icon_->setContextMenu(&menu_);
    icon_->setToolTip(tool_tip_);
    // Activating the icon itself does what the default item does.
    connect(&*icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
            on_tray_show();
    });
    return *icon_;
}

QImage Tray::create_tray_image(const QString& resource_dir)
{
    const QString path = QDir(resource_dir).filePath(QStringLiteral("logo.png"));
    if (QFileInfo::exists(path)) {
        QImageReader reader(path);
        // A file that cannot be decoded is logged and falls through to the drawn disc; a missing
        // one does so silently.
        QImage image = reader.read();
        if (!image.isNull())
            return image;
        log_line(QStringLiteral("Błąd przy wczytywaniu ikony tray: %1").arg(reader.errorString()));
    }
    // RGB32 has no transparency, so the corners stay black. The disc is centred: 16 + 32 + 16 =
    // 64.
    QImage drawn(64, 64, QImage::Format_RGB32);
    drawn.fill(QColor(0, 0, 0));
    QPainter painter(&drawn);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0, 150, 255));
    painter.drawEllipse(QRectF(16, 16, 32, 32));
    return drawn;
}

bool Tray::setup_tray(bool host)
{
    // Once the icon exists this check is skipped, and Qt's own answer below decides alone.
    if (!icon_ && !host && !xembed_tray_present()) {
        log_line(QStringLiteral("Tray creation failed: brak zasobnika systemowego na tym pulpicie"));
        return false;
    }
    icon().setIcon(QIcon(QPixmap::fromImage(create_tray_image(resource_dir_))));
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        log_line(QStringLiteral("Tray creation failed: brak zasobnika systemowego na tym pulpicie"));
        return false;
    }
    icon_->show();
    return true;
}

void Tray::on_tray_show()
{
    hooks_.show();
}

void Tray::on_tray_stop()
{
    // At once and only ever a stop: a toggle posted for later would start
    // protection again if the item were chosen twice before it is handled.
    hooks_.stop();
}

void Tray::on_tray_exit()
{
    // Hidden before the quit hook runs, so the icon does not linger while the program ends.
    if (icon_)
        icon_->hide();
    hooks_.quit();
}

} // namespace korvane
