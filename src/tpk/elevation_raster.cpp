/*
 * Turns the highest zoom level of an elevation package into a headerless file of floating-point
 * heights, and returns the geometry needed to interpret it. It passes over the same bundles twice:
 * the first pass reads just their indexes to find the range of columns and rows in use, the second
 * reads each bundle whole, decodes its tiles and writes their rows at computed offsets. The first
 * decoded tile settles the samples per side, the stored type and the raster's size, and the file
 * is filled with NaN at that moment, before any height goes in. Since every write names its
 * position, the order of bundles and tiles doesn't matter to the layout.
 */
#include "tpk/elevation_raster.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <system_error>
#include <vector>

#include "base/file_io.hpp"
#include "base/text.hpp"
#include "tpk/bundle.hpp"
#include "tpk/bundle_v2.hpp"
#include "tpk/cache_v2.hpp"
#include "tpk/tpk_archive.hpp"
#include "tpk/tpk_convert.hpp"

namespace quillet {
namespace {

// The step between neighbouring tiles in raster pixels, even when a tile holds one sample more a
// side and so overlaps the next.
constexpr uint32_t kTileSide = kStandardTileSize;
constexpr std::size_t kFillChunkBytes = 1024 * 1024;
// Cancel requests are looked at every so many tiles inside a bundle.
constexpr uint64_t kCancelEveryTiles = 64;

// Owns a file descriptor and closes it on every way out of the scope. It can't be copied, so the
// close happens once. A negative value is accepted, which lets the caller wrap first and test
// afterwards.
class Descriptor {
 public:
  explicit Descriptor(int fd) : m_fd(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (m_fd >= 0) file_io::close(m_fd);
  }
  int get() const { return m_fd; }

 private:
  int m_fd;
};

// Inclusive bounds. They start inverted, so the first tile merged sets both ends, and a box that
// never got a tile still has min_col above max_col.
struct TileBox {
  uint32_t min_col = UINT32_MAX, min_row = UINT32_MAX, max_col = 0, max_row = 0;
  bool empty() const { return min_col > max_col; }
};

// The tiles the bundles' indexes name at the top level, read without their data.
Result<TileBox> tiles_named(TpkArchive& archive, const std::vector<V2Bundle>& bundles) {
  TileBox box;
  std::vector<uint8_t> head(kV2IndexEnd);
  for (const V2Bundle& bundle : bundles) {
    // The stream is dropped without finish(), so this pass doesn't wait for the entry's closing
    // checks; the second pass reads the bundle whole, checksum included.
    auto stream = open_tpk_entry_stream(archive, bundle.name, kNoEntryLimit, 1);
    if (!stream) return std::move(stream).failure();
    const uint64_t size = stream->size();
    if (size < kV2IndexEnd) return fail("reading " + bundle.name + ": it is too short to hold a bundle index");
    if (Status st = stream->read(head); !st) return std::move(st).failure();
    auto slots = read_v2_index(head, size);
    if (!slots) return fail("reading " + bundle.name + ": " + slots.error());
    // A level has 2^level tiles a side, for example 8 at level 3.
    const uint64_t side = uint64_t{1} << bundle.address.level;
    for (const V2Slot& s : *slots) {
      // Slots run row by row: slot kBundleSide + 2 is column 2 of the bundle's second row.
      const uint64_t col = uint64_t{bundle.address.col0} + s.slot % kBundleSide;
      const uint64_t row = uint64_t{bundle.address.row0} + s.slot / kBundleSide;
      // A bundle's grid can reach past the edge of a low level. At level 3 a slot for column 8 is
      // skipped, or it would widen the raster beyond the world.
      if (col >= side || row >= side) continue;
      box.min_col = std::min(box.min_col, static_cast<uint32_t>(col));
      box.max_col = std::max(box.max_col, static_cast<uint32_t>(col));
      box.min_row = std::min(box.min_row, static_cast<uint32_t>(row));
      box.max_row = std::max(box.max_row, static_cast<uint32_t>(row));
    }
  }
  return box;
}

// The tile's heights as the raster stores them, one after the other.
std::vector<uint8_t> stored_heights(const LercTile& tile, bool float64) {
  const std::size_t n = tile.heights.size();
  std::vector<uint8_t> out(n * (float64 ? sizeof(double) : sizeof(float)));
  if (float64) {
    std::memcpy(out.data(), tile.heights.data(), out.size());
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      const auto f = static_cast<float>(tile.heights[i]);
      std::memcpy(out.data() + i * sizeof(float), &f, sizeof(float));
    }
  }
  return out;
}

// Writes the whole length of the raster, so it also gives the file its final size. The chunk holds
// 131072 NaNs, which makes 1 MiB as doubles but 512 KiB as floats; the loop therefore steps by the
// bytes written, not by kFillChunkBytes.
Status fill_no_data(int fd, uint64_t samples, bool float64) {
  LercTile nan;
  nan.heights.assign(kFillChunkBytes / sizeof(double), std::numeric_limits<double>::quiet_NaN());
  const std::vector<uint8_t> chunk = stored_heights(nan, float64);
  const uint64_t total = samples * (float64 ? sizeof(double) : sizeof(float));
  for (uint64_t at = 0; at < total;) {
    const std::size_t bytes = static_cast<std::size_t>(std::min<uint64_t>(chunk.size(), total - at));
    // A short write counts as a failure too, not just a negative result.
    if (file_io::write_at(fd, chunk.data(), bytes, at) != static_cast<std::int64_t>(bytes)) {
      return fail(std::string("writing heights: ") + std::strerror(errno));
    }
    at += bytes;
  }
  return ok();
}

}  // namespace

Result<ElevationRaster> write_elevation_raster(const std::filesystem::path& package, std::string_view package_kind,
                                               const std::filesystem::path& heights, LercTileDecoder& decoder,
                                               const JobContext& job, std::string_view stage, double share) {
  const std::string name = curly_quoted(display_name(package));
  if (!lerc_decoding_available()) {
    return fail(name + " holds LERC elevation tiles, and this build of Quillet Tile Converter can't decode them.");
  }
  auto archive = open_tpk(package);
  if (!archive) return std::move(archive).failure();
  auto described = check_package(*archive, package_kind);
  if (!described) return std::move(described).failure();
  if (described->classic || !described->v2.elevation) {
    return fail(name + " holds map images, not LERC elevation tiles; convert it to PMTiles instead.");
  }
  const V2Plan& plan = described->v2;
  std::vector<V2Bundle> top;
  for (const V2Bundle& b : plan.bundles) {
    if (b.address.level == plan.max_zoom) top.push_back(b);
  }
  auto box = tiles_named(*archive, top);
  if (!box) return std::move(box).failure();
  // Has to come before the column and row counts below, which rely on max being at least min.
  if (box->empty())
    return fail("no tiles could be read from this " + std::string(package_kind) + " (it may be empty or corrupt).");
  if (job.cancelled()) return cancel_failure();

  ElevationRaster raster;
  raster.zoom = plan.max_zoom;
  // The world's width in metres over the level's width in pixels: about 156543.03 at zoom 0 with
  // 256-pixel tiles, halving with each zoom.
  raster.resolution =
      2 * kWebMercatorHalfWorld / (static_cast<double>(kTileSide) * std::ldexp(1.0, static_cast<int>(plan.max_zoom)));
  const uint64_t cols = uint64_t{box->max_col} - box->min_col + 1;
  const uint64_t rows = uint64_t{box->max_row} - box->min_row + 1;
  // The layout isn't known until a tile is decoded, so one extra sample is allowed for here. That
  // keeps the later casts of width and height to 32 bits exact.
  if (cols * kTileSide + 1 > UINT32_MAX || rows * kTileSide + 1 > UINT32_MAX) {
    return fail("this " + std::string(package_kind) + "'s top level is too large to become one raster.");
  }

  std::error_code ec;
  // A file that isn't there is no error, and other errors are left for the creation below to
  // report.
  std::filesystem::remove(heights, ec);
  Descriptor out(file_io::create_new(heights));
  if (out.get() < 0) {
    return fail("can't write " + curly_quoted(display_name(heights)) + ": " + std::strerror(errno));
  }

  Bytes spare;
  uint64_t seen = 0;
  for (std::size_t i = 0; i < top.size(); ++i) {
    if (job.cancelled()) return cancel_failure();
    auto data = read_tpk_entry(*archive, top[i].name);
    if (!data) return std::move(data).failure();
    // The bundle's tiles first, so each can be asked for with the one after it.
    std::vector<BundleTile> tiles;
    Status listed = read_v2_bundle_tiles(top[i].address, *data, top[i].name, [&](const BundleTile& tile) -> Status {
      tiles.push_back(tile);
      return ok();
    });
    if (!listed) return std::move(listed).failure();
    const auto place = [&](std::size_t k) -> Status {
      const BundleTile& tile = tiles[k];
      // The count runs on across bundles, so the check falls on the 64th, 128th and so on tile of
      // the whole job.
      if (++seen % kCancelEveryTiles == 0 && job.cancelled()) return cancel_failure();
      const std::string tile_text = "tile " + std::to_string(tile.level) + "/" + std::to_string(tile.column) + "/" +
                                    std::to_string(tile.row) + " of " + name;
      // The last tile of a bundle announces an empty span, as the next bundle hasn't been read
      // yet. The announced blob stays valid because `data` and `tiles` live until the bundle is
      // done.
      auto decoded =
          decoder.decode_ahead(tile.data, k + 1 < tiles.size() ? tiles[k + 1].data : std::span<const uint8_t>());
      if (!decoded) {
        // A cancel can surface as a decoding failure, so it is looked for first; otherwise the
        // user would be told that a tile can't be read.
        if (decoded.code() == FailureCode::kCancelled || job.cancelled()) return cancel_failure();
        return fail("The elevation " + tile_text + " can't be read: " + decoded.error() + ".");
      }
      // Tiles must be square, of one of the two known sizes, and the same size as the first: after
      // a 257 × 257 tile, a 256 × 256 one is refused, because the raster's extent and shift were
      // set for shared edges.
      if (decoded->width != decoded->height || (decoded->width != kTileSide && decoded->width != kTileSide + 1) ||
          (raster.tile_samples != 0 && decoded->width != raster.tile_samples)) {
        return fail("The elevation " + tile_text + " holds " + std::to_string(decoded->width) + " × " +
                    std::to_string(decoded->height) + " heights; its tiles should all hold " +
                    (raster.tile_samples != 0
                         ? std::to_string(raster.tile_samples) + " × " + std::to_string(raster.tile_samples)
                         : std::string("256 × 256 or 257 × 257")) +
                    ".");
      }
      if (raster.tile_samples == 0) {
        // The first tile tells the layout: 257 heights a side share their edges with neighbours.
        raster.tile_samples = decoded->width;
        raster.float64 = !lerc_type_fits_float(decoded->data_type);
        raster.data_type = decoded->data_type;
        const uint32_t extra = raster.tile_samples - kTileSide;
        // Three columns give 768 pixels, or 769 when edges are shared.
        raster.width = static_cast<uint32_t>(cols * kTileSide + extra);
        raster.height = static_cast<uint32_t>(rows * kTileSide + extra);
        // Shared-edge heights lie on the tile boundary itself, so the outer edge of their pixels
        // is half a pixel further out.
        const double shift = extra != 0 ? raster.resolution / 2 : 0;
        // At zoom 1 a box starting at column 1 has its west edge at 0, less the shift.
        raster.west = -kWebMercatorHalfWorld + box->min_col * kTileSide * raster.resolution - shift;
        raster.north = kWebMercatorHalfWorld - box->min_row * kTileSide * raster.resolution + shift;
        // Needs width, height and float64 from just above, and must run before the first tile's
        // rows are written, or it would wipe them.
        if (Status st = fill_no_data(out.get(), uint64_t{raster.width} * raster.height, raster.float64); !st) {
          return st;
        }
      }
      // Both subtractions are unsigned and rely on the index pass having counted this tile into
      // the box.
      const uint64_t x0 = uint64_t{tile.column - box->min_col} * kTileSide;
      const uint64_t y0 = uint64_t{tile.row - box->min_row} * kTileSide;
      const std::size_t sample = raster.float64 ? sizeof(double) : sizeof(float);
      const std::size_t bytes = std::size_t{raster.tile_samples} * sample;
      // The stored type stays as the first tile chose it; just the reported type falls back to the
      // float type once tiles disagree.
      if (decoded->data_type != raster.data_type) raster.data_type = raster.float64 ? kLercDouble : kLercFloat;
      for (const double h : decoded->heights) {
        // NaN would pass both negated tests below and overwrite the range.
        if (std::isnan(h)) continue;
        // Negated on purpose: lowest and highest start as NaN, every comparison with NaN is false,
        // and so the first real height is taken. A plain h < lowest would never become true.
        if (!(h >= raster.lowest)) raster.lowest = h;
        if (!(h <= raster.highest)) raster.highest = h;
      }
      const std::vector<uint8_t> stored = stored_heights(*decoded, raster.float64);
      // A tile's rows are not adjacent in the raster, so each is written by itself. With shared
      // edges neighbouring tiles overlap by one row or column, where the tile written last wins.
      for (uint32_t y = 0; y < raster.tile_samples; ++y) {
        const uint64_t offset = ((y0 + y) * raster.width + x0) * sample;
        if (file_io::write_at(out.get(), stored.data() + std::size_t{y} * bytes, bytes, offset) !=
            static_cast<std::int64_t>(bytes)) {
          return fail(std::string("writing heights: ") + std::strerror(errno));
        }
      }
      ++raster.tiles;
      return ok();
    };
    for (std::size_t k = 0; k < tiles.size(); ++k) {
      if (Status placed = place(k); !placed) return std::move(placed).failure();
    }
    // With a share of 0.5 and four bundles, the second one done reports 0.25.
    job.progress(share * static_cast<double>(i + 1) / static_cast<double>(top.size()), stage);
  }
  // The box came from the indexes alone. If listing the bundles then yields no tile, the size was
  // never set and nothing was filled, so there is no raster to return.
  if (raster.tiles == 0) {
    return fail("no tiles could be read from this " + std::string(package_kind) + " (it may be empty or corrupt).");
  }
  return raster;
}

}  // namespace quillet
