// Bytes as `serve` reads them from its input: lines under a length bound, each read as a
// request. Nothing may crash, and what is accepted must be within the bounds.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "base/json_limits.hpp"
#include "lib/serve_request.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Small enough that the fuzzer reaches the too-long path with short inputs.
  constexpr size_t kLineLimit = 4096;
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  std::string line;
  for (;;) {
    const quillet::LineStatus status = quillet::read_request_line(*in.rdbuf(), line, kLineLimit);
    if (status == quillet::LineStatus::kEnd) break;
    if (line.size() > kLineLimit) __builtin_trap();
    if (status == quillet::LineStatus::kTooLong) continue;
    // The bounded reader builds ordered JSON itself; it must give what the library's parser gives.
    if (!quillet::json_nests_deeper_than(line, quillet::kMaxJsonDepth)) {
      const auto ours = quillet::parse_json_bounded<nlohmann::ordered_json>(line);
      const auto theirs = nlohmann::ordered_json::parse(line, nullptr, false);
      if (ours.has_value() == theirs.is_discarded()) __builtin_trap();
      if (ours && *ours != theirs) __builtin_trap();
    }
    const quillet::ServeRequest request = quillet::read_serve_request(line);
    if (request.refusal) continue;
    if (quillet::json_nests_deeper_than(line, quillet::kMaxJsonDepth)) __builtin_trap();
    // What an answer does with an accepted request: echo the call, hand the arguments on.
    (void)request.call.dump(-1, ' ', false, quillet::Json::error_handler_t::replace);
    (void)request.args.value.dump(-1, ' ', false, quillet::Json::error_handler_t::replace);
    (void)request.args.member("req");
  }
  return 0;
}
