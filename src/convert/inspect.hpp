#pragma once
// The body of `inspect_path`.

#include <filesystem>

#include "lib/app.hpp"
#include "lib/records.hpp"
#include "lib/result.hpp"

namespace quillet {

Result<InspectResult> inspect_path(const AppHandle& app, const std::filesystem::path& path);

}  // namespace quillet
