#pragma once
// How many cores this process may run on, for the thread counts handed to the tools.

namespace quillet {

// The processors in the process's affinity mask (so a run under taskset or a CPU-limited
// container counts only what it may use); at least 1.
unsigned usable_cores();

}  // namespace quillet
