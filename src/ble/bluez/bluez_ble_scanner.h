#pragma once

#include "ble/bluez/bluez_session.h"
#include "ble/session_backend.h"

namespace korvane::bluez {

// The Linux BLE backend: a client of BlueZ over its D-Bus API on the system
// bus. It may be created on any thread; it connects to D-Bus on first use,
// on the thread of that use (the worker loop), and every later call and
// callback belongs there. Scans and discoveries share one BlueZ discovery.
using BluezBleScanner = SessionBackend<Session>;

} // namespace korvane::bluez
