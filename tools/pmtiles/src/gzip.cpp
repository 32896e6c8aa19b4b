#include "pmtiles/gzip.hpp"

#include <zlib.h>

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

namespace quillet::pmtiles {

namespace {

constexpr int kGzipWindowBits = 15 + 16;  // 16 selects the gzip wrapper
constexpr int kMemLevel = 8;
constexpr std::size_t kChunk = 64 * 1024;

}  // namespace

std::vector<std::uint8_t> gzip_compress(std::span<const std::uint8_t> data) {
  z_stream stream{};
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits, kMemLevel, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    throw std::runtime_error("deflateInit2 failed");  // only when out of memory
  }
  // deflateBound gives the worst-case size for one Z_FINISH call, so the buffer never has to grow;
  // it is cut to the real size below.
  std::vector<std::uint8_t> out(deflateBound(&stream, static_cast<uLong>(data.size())) + 32);
  // Inputs here are directories and metadata: far below 4 GiB, so one call suffices.
  stream.next_in = const_cast<Bytef*>(data.data());  // NOLINT: zlib's API is not const-correct
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&stream, Z_FINISH);
  deflateEnd(&stream);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate did not finish within its bound");
  out.resize(stream.total_out);
  return out;
}

std::optional<std::vector<std::uint8_t>> gzip_compress_within(std::span<const std::uint8_t> data, std::size_t limit) {
  z_stream stream{};
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits, kMemLevel, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    throw std::runtime_error("deflateInit2 failed");  // only when out of memory
  }
  // One byte of room past the limit: deflate stops when it runs out, long before the input ends.
  std::vector<std::uint8_t> out(limit + 1);
  stream.next_in = const_cast<Bytef*>(data.data());  // NOLINT: zlib's API is not const-correct
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&stream, Z_FINISH);
  deflateEnd(&stream);
  if (rc != Z_STREAM_END || stream.total_out > limit) return std::nullopt;
  out.resize(stream.total_out);
  return out;
}

Result<std::vector<std::uint8_t>> gzip_decompress(std::span<const std::uint8_t> data, std::size_t max_size) {
  // avail_in is a uInt, so a larger size would be cut short by the cast below.
  if (data.size() > std::numeric_limits<uInt>::max()) return fail("compressed block is too large");
  z_stream stream{};
  if (inflateInit2(&stream, kGzipWindowBits) != Z_OK) return fail("cannot start gzip decoder");
  stream.next_in = const_cast<Bytef*>(data.data());  // NOLINT: zlib's API is not const-correct
  stream.avail_in = static_cast<uInt>(data.size());
  std::vector<std::uint8_t> out;
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    const std::size_t used = out.size();
    if (used >= max_size + 1) break;
    out.resize(std::min(used + kChunk, max_size + 1));
    stream.next_out = out.data() + used;
    stream.avail_out = static_cast<uInt>(out.size() - used);
    rc = inflate(&stream, Z_NO_FLUSH);
    // Drops the part inflate left unfilled, so out.size() is again the number of decoded bytes and
    // the next round appends right after them.
    out.resize(out.size() - stream.avail_out);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    if (rc == Z_OK && stream.avail_in == 0 && stream.avail_out != 0) break;  // input ended early
  }
  inflateEnd(&stream);
  // Covers damaged, truncated and empty input as well as a stream still running when the buffer
  // reached max_size + 1.
  if (rc != Z_STREAM_END) {
    if (out.size() > max_size) return fail("decompressed block exceeds " + std::to_string(max_size) + " bytes");
    return fail("bad gzip data");
  }
  // One block must be exactly one gzip member; a second member or padding after it is refused.
  if (stream.avail_in != 0) return fail("bad gzip data (trailing bytes)");
  return out;
}

}  // namespace quillet::pmtiles
