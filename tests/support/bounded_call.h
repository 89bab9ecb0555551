#pragma once

#include <QtGlobal>

#include <functional>

namespace korvane::test {

// Runs `work` on a thread of its own and waits until it returns: at most
// `ceiling_ms`, and only while the process's resident memory stays within
// `memory_budget` bytes of what it was. Work that overruns either cannot be
// stopped from outside, so the program then ends with a fatal message: a
// hang or a runaway read fails the test instead of blocking the suite or
// exhausting the machine.
void call_bounded(const std::function<void()>& work, int ceiling_ms, qint64 memory_budget);

} // namespace korvane::test
