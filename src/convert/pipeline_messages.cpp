// The message rewriting: a tool's text with the chain's scratch files named as the user knows them.
#include "convert/pipeline_messages.hpp"

#include "base/text.hpp"
#include "convert/input_format.hpp"

namespace quillet {
namespace chain {

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  if (from.empty()) return;
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// A failed side-by-side run's text with the band files read as the scratch tiles.
std::string without_band_names(std::string text, const PipelineContext& ctx, std::size_t bands) {
  for (std::size_t i = 0; i < bands; ++i) {
    replace_all(text, path_to_text(band_tiles_path(ctx.names, i)), path_to_text(ctx.names.scratch_tiles));
    replace_all(text, display_name(band_tiles_path(ctx.names, i)), display_name(ctx.names.scratch_tiles));
  }
  return text;
}

}  // namespace chain

using chain::replace_all;

std::string without_scratch_names(std::string text, const ConversionNames& names, const std::string& input_path) {
  const std::string input = display_name(input_path);
  // The chain's output is what the user will get; say so by its final name.
  replace_all(text, path_to_text(names.scratch_output), path_to_text(names.output));
  replace_all(text, display_name(names.scratch_output), display_name(names.output));
  for (const auto& scratch : {names.scratch_raster, names.scratch_tiles}) {
    // Statements about the tiles read as statements about the input; paths as its working copy.
    replace_all(text, curly_quoted(display_name(scratch)), curly_quoted(input));
    replace_all(text, path_to_text(scratch), "the working copy of " + curly_quoted(input));
    replace_all(text, display_name(scratch), "the working copy of " + curly_quoted(input));
  }
  return text;
}

}  // namespace quillet
