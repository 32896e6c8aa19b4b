// The converter's LERC decoder, run as a child so that a tile that crashes the LERC library
// ends this process and not the converter. Reads requests on standard input until its end,
// answering each on standard output (tpk/lerc_tile.hpp says how).
#include <cstdint>
#include <cstdio>
#include <vector>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "base/bytes.hpp"
#include "decode.hpp"
#include "tpk/lerc_tile.hpp"

namespace {

constexpr int kUsage = 2;
constexpr int kBadInput = 3;
constexpr int kWriteFailed = 4;

bool read_exactly(void* into, std::size_t size) { return std::fread(into, 1, size, stdin) == size; }

}  // namespace

int main(int argc, char**) {
  if (argc != 1) {
    std::fputs("usage: lerc-decode < requests > answers (run by Quillet Tile Converter)\n", stderr);
    return kUsage;
  }
#ifdef __GLIBC__
  // Every tile needs the same few buffers of some hundred kilobytes: kept in the heap rather
  // than mapped and unmapped for each (fresh pages faulted in for every tile).
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 128 << 20);
#endif
  std::vector<uint8_t> blob;
  while (true) {
    uint8_t head[4];
    const std::size_t got = std::fread(head, 1, sizeof head, stdin);
    if (got == 0 && std::feof(stdin)) return 0;
    if (got != sizeof head) {
      std::fputs("lerc-decode: the input ended inside a request\n", stderr);
      return kBadInput;
    }
    const auto length = static_cast<std::size_t>(quillet::read_le(head, 4));
    if (length > quillet::kMaxLercBlobBytes) {
      std::fprintf(stderr, "lerc-decode: a request of %zu bytes is larger than a tile can be\n", length);
      return kBadInput;
    }
    blob.resize(length);
    if (length > 0 && !read_exactly(blob.data(), length)) {
      std::fputs("lerc-decode: the input ended inside a request\n", stderr);
      return kBadInput;
    }
    const std::string answer = quillet::lerc_decode::answer_for(blob);
    if (std::fwrite(answer.data(), 1, answer.size(), stdout) != answer.size() || std::fflush(stdout) != 0) {
      return kWriteFailed;
    }
  }
}
