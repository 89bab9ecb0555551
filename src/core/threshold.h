#pragma once

namespace korvane {

constexpr int RSSI_MIN = -90;
constexpr int RSSI_MAX = -40;

// A threshold as the window takes it from anywhere (settings, calibration):
// the fraction dropped toward zero and the value clamped to RSSI_MIN..RSSI_MAX.
// The clamping happens in floating point, so any finite input is safe.
int clamp_threshold(double value);

} // namespace korvane
