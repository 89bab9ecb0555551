/*
 * Turns a fractional threshold into a whole one within bounds: -75.9 gives -75, -120 gives -90.
 */
#include "core/threshold.h"

#include <algorithm>
#include <cmath>

namespace korvane {

int clamp_threshold(double value)
{
    const double clamped = std::clamp(std::trunc(value), double(RSSI_MIN), double(RSSI_MAX));
    return static_cast<int>(clamped);
}

} // namespace korvane
