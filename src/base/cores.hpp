#pragma once

namespace quillet {

// The processors this process may run on (its affinity, not the machine's count); at least 1.
unsigned usable_cores();

// Lets the calling thread give way to the process's other threads: a helper that only fills a
// queue runs on the cores they leave free, and never slows the thread that empties it. Best
// effort; false when the system refused.
bool lower_this_thread_priority();

}  // namespace quillet
