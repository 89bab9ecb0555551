#pragma once

namespace korvane::test
{

// The ceiling of a wait for something that must happen. Generous, because
// the suite also runs on a busy machine; a wait ends as soon as its event
// comes, so only a failing test waits this long.
inline constexpr int patience_ms = 30000;

} // namespace korvane::test
