#include "desktop/tray.h"

#include "core/log.h"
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

Tray::Tray(QString resource_dir, Hooks hooks)
    : resource_dir_(std::move(resource_dir)), hooks_(std::move(hooks))
{
    menu_.setTitle(tray_name);
    QAction* show = menu_.addAction(QStringLiteral("Pokaż panel"));
    menu_.setDefaultAction(show);
    connect(show, &QAction::triggered, this, &Tray::on_tray_show);
    connect(menu_.addAction(QStringLiteral("Zatrzymaj ochronę")), &QAction::triggered, this, &Tray::on_tray_stop);
    connect(menu_.addAction(QStringLiteral("Wyjdź")), &QAction::triggered, this, &Tray::on_tray_exit);
}

QSystemTrayIcon& Tray::icon()
{
    if (icon_)
        return *icon_;
    icon_.emplace();
    icon_->setContextMenu(&menu_);
    icon_->setToolTip(tray_name);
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
        QImage image = reader.read();
        if (!image.isNull())
            return image;
        log_line(QStringLiteral("Błąd przy wczytywaniu ikony tray: %1").arg(reader.errorString()));
    }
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
    if (icon_)
        icon_->hide();
    hooks_.quit();
}

} // namespace korvane
