/*
 * Logs a scanning notice, for a loss adding that scanning resumes by itself, and then hands it to
 * the observer if one is set.
 */
#include "ble/scanning_announcement.h"

#include "core/log.h"

namespace korvane {

void announce_scanning(const ScanningObserver& observer, const ScanningNotice& notice)
{
    if (notice.kind == ScanningNotice::Kind::lost)
        log_line(QStringLiteral("[BLE] %1. Wznowię je samoczynnie.").arg(log_text(notice.message)));
    else
        log_line(QStringLiteral("[BLE] %1.").arg(log_text(notice.message)));
    if (observer)
        observer(notice);
}

} // namespace korvane
