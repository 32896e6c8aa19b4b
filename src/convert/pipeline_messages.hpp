#pragma once
// The message rewriting the chains share; without_scratch_names is in pipelines.hpp.

#include <cstddef>
#include <string>

#include "convert/pipelines.hpp"

namespace quillet::chain {

void replace_all(std::string& text, const std::string& from, const std::string& to);
std::string without_band_names(std::string text, const PipelineContext& ctx, std::size_t bands);

}  // namespace quillet::chain
