#pragma once
// The body of `estimate_output`: how large a request's output will be and how much room its run
// needs in the output folder, measured on the input the way the chain will treat it, before
// anything is written there.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "convert/engine.hpp"
#include "convert/free_space.hpp"
#include "lib/progress.hpp"
#include "lib/records.hpp"

namespace quillet {

struct OutputEstimate {
  std::string output_path;
  uint64_t bytes = 0;  // the figure to show
  uint64_t low = 0;    // the range it may fall in; equal to `bytes` when counted, not sampled
  uint64_t high = 0;
  // "sample": tiles or blocks encoded as the chain will; "whole": every tile of the top zoom was;
  // "index": the tile set's own index.
  std::string basis;
  uint64_t scratch_bytes = 0;          // at the run's peak, beside the output in its folder
  uint64_t needed_bytes = 0;           // scratch and output together at that peak
  std::optional<uint64_t> free_bytes;  // in the output folder; none when it cannot be read
  // The sentence refusing the run when it cannot fit; none when it can (or free space is unknown).
  std::optional<std::string> no_room;
};

// Plans the request as `convert_file` would (same options, same tool arguments) and measures a
// few tool runs' worth of it in a scratch folder outside the output folder, removed afterwards.
// The tools run under `job`'s id, so cancelling it ends them. `threads` as for a conversion.
Result<OutputEstimate> estimate_output(const Resources& app, const ConvertRequest& req, const JobContext& job,
                                       unsigned threads, const FreeSpaceSource& free_space = free_bytes);

Json to_json(const OutputEstimate& e, const ConvertRequest& req);

}  // namespace quillet
