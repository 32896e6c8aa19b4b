#pragma once
// The cores a test may run on, and a way to run a piece of it on one core: for code that sizes
// its work by the cores it is given.

#include <functional>

namespace quillet::test {

// How many cores the calling thread may run on.
unsigned allowed_cores();

// Runs `body` with the calling thread, and the threads and processes it starts, on the first core
// it may use, then gives the old set back. False, and `body` not run, when the set cannot be
// changed; false too when it cannot be given back.
bool on_one_core(const std::function<void()>& body);

}  // namespace quillet::test
