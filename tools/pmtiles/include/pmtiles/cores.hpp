#pragma once
// How many threads the packer may usefully run (platform/<name>/cores_<name>.cpp).

namespace quillet::pmtiles {

// The processors this process may run on (its affinity), at least one.
unsigned usable_cores();

}  // namespace quillet::pmtiles
