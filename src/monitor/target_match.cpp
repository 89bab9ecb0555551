/*
 * Decides from an advertisement's pairing flags and exact, case-sensitive name comparison whether
 * it belongs to the followed device.
 */
#include "monitor/target_match.h"

namespace korvane {

TargetMatch match_target(const QString& target, const Advertisement& advertisement)
{
    if (target.isEmpty())
        return TargetMatch::other;
    // A paired device matches by either name and never counts as an impostor.
    if (advertisement.paired)
        return advertisement.name == target || advertisement.alias == target ? TargetMatch::target
                                                                              : TargetMatch::other;
    // Names are compared exactly; no name never matches.
    if (advertisement.name != target)
        return TargetMatch::other;
    return advertisement.name_of_paired ? TargetMatch::impostor : TargetMatch::target;
}

} // namespace korvane
