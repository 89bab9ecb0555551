#pragma once

#include "ble/ble_scanner.h"

#include <QString>

namespace korvane {

// Whether an advertisement comes from the device being followed.
enum class TargetMatch {
    other,     // another name, or nothing is followed
    target,    // the followed device
    impostor,  // the followed name, from a device that is not paired while a paired device goes by that name
};

// A device paired with this computer that goes by the target name (as its
// name or its alias) is the only one followed: a device that merely
// advertises the same name cannot stand in for it. When no paired device
// goes by the name, or the backend knows nothing of pairings, every device
// that advertises exactly that name is followed. An empty target follows
// nothing.
TargetMatch match_target(const QString& target, const Advertisement& advertisement);

} // namespace korvane
