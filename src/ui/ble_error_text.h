#pragma once

#include "ble/ble_scanner.h"

#include <QString>

namespace korvane {

// A BLE failure as one short line of the main window: the cause and, where
// the user can do something, what to do. It fits the live status card; the
// backend's full message goes to the log and the label's tooltip.
QString ble_error_text(BleCause cause);

} // namespace korvane
