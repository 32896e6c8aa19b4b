#pragma once
// The command line's words for what the back end answers: sizes, degrees, kinds and outputs as
// a reader says them, and an inspection's summary.

#include <cstdint>
#include <ostream>
#include <string>

#include "lib/records.hpp"

namespace quillet {

// "812 B", "3.4 MB", "71 GB" (binary units).
std::string format_bytes(uint64_t n);

// Degrees with five decimals (about a metre), with a point whatever the locale.
std::string format_degrees(double v);

// "COG", "PMTiles", "COG and PMTiles": a list of outputs as a reader says it.
std::string outputs_in_words(const Json& outputs);

// "GeoTIFF", "TPK (Esri)", "Unknown".
std::string kind_label(const std::string& kind);

// The window's advice to drop a sidecar in too means nothing here: the flag is named instead.
std::string for_the_command_line(std::string message);

// An inspection record as the lines `inspect` prints under the file's name.
void print_summary(std::ostream& out, const std::string& file, const Json& record);

}  // namespace quillet
