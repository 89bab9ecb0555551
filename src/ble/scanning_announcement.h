#pragma once

#include "ble/ble_scanner.h"

namespace korvane {

// Tells that scanning was lost or is back: one log line, and the observer
// if there is one. A loss says that scanning will resume by itself.
void announce_scanning(const ScanningObserver& observer, const ScanningNotice& notice);

} // namespace korvane
