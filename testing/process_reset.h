#pragma once
// A test program runs each test in a process of its own under ctest, and all of
// them in one process when started by hand or by scripts/test. After each test
// the process-wide objects go back to their state at start, and the private
// HOME is emptied, so a test sees the same world either way.
#include <functional>

namespace testing_support {

// Run after every test, newest first, before the kit's own resets.
void addProcessReset(std::function<void()> reset);

}  // namespace testing_support
