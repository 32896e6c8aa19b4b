#pragma once

namespace quillet {

// The processors this process may run on (its affinity, not the machine's count); at least 1.
unsigned usable_cores();

}  // namespace quillet
