#pragma once
// The body of `inspect_path`.

#include <filesystem>

#include "base/result.hpp"
#include "convert/engine.hpp"
#include "lib/records.hpp"

namespace quillet {

Result<InspectResult> inspect_path(const Resources& app, const std::filesystem::path& path);

}  // namespace quillet
