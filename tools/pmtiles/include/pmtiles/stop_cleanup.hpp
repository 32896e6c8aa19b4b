#pragma once
// The packer's temp file outlives no interrupt (platform/<name>/stop_cleanup_<name>.cpp).

#include <filesystem>

namespace quillet::pmtiles {

long process_id();

// From now on an interrupt or a termination request deletes `temp` before the process ends.
void remove_when_stopped(const std::filesystem::path& temp);
// Deletes that file now, if one was named.
void remove_temp_now() noexcept;

}  // namespace quillet::pmtiles
