/*
 * Rebuilds a tile store of 256-pixel tiles as one of 512-pixel tiles a zoom lower.
 * stitch_large_tiles groups the children by parent, draws each group on one reused canvas, has
 * encode_large_webp_tile compress it and stages the result. The staged tiles take effect together
 * at the commit, so a return before it gives up the whole replacement.
 */
#include "convert/large_tiles.hpp"

#include <algorithm>
#include <map>

#include "base/text.hpp"
#include "convert/tile_levels.hpp"
#include "mbtiles/tile_store.hpp"

namespace quillet {
namespace {

constexpr std::size_t kLargeRgbaBytes = std::size_t{kLargeTileSide} * kLargeTileSide * 4;

}  // namespace

Result<std::vector<uint8_t>> encode_large_webp_tile(std::span<const uint8_t> rgba, float quality) {
  if (rgba.size() != kLargeRgbaBytes) return fail("a large tile must be 512 × 512 RGBA pixels");
  bool any_visible = false;
  bool all_opaque = true;
  // Alpha is the fourth byte of each pixel, hence the start at 3 and the step of 4.
  for (std::size_t i = 3; i < rgba.size(); i += 4) {
    any_visible = any_visible || rgba[i] != 0;
    all_opaque = all_opaque && rgba[i] == 255;
  }
  // The empty result is a signal, not an error: the stitcher stores no tile for it.
  if (!any_visible) return std::vector<uint8_t>{};
  return encode_webp_pixels(rgba, kLargeTileSide, quality, all_opaque);
}

Status stitch_large_tiles(const JobContext& job, const LargeTiles& request) {
  auto store = TileStore::open(request.tiles, TileStore::Access::kWrite);
  if (!store) return std::move(store).failure();

  // Every child's place, grouped by the parent it falls in.
  auto children = store->keys_above(0);
  if (!children) return std::move(children).failure();
  std::map<TileKey, std::vector<TileKey>> parents;
  // Halving drops the last bit: column 11, row 6 at zoom 5 goes to column 5, row 3 at zoom 4. This
  // needs a zoom of at least 1.
  for (const TileKey& c : *children) parents[{c.zoom - 1, c.column / 2, c.row / 2}].push_back(c);

  // Until the commit the file reads as it was: a cancel or failure leaves it so.
  if (Status st = store->begin_replacement(); !st) return st;
  std::vector<uint8_t> bytes;
  std::vector<uint8_t> canvas(kLargeRgbaBytes);
  std::size_t done = 0;
  for (const auto& [place, quarter] : parents) {
    if (job.cancelled()) return cancel_failure();
    // The canvas still holds the previous parent, which would show through wherever a child is
    // missing.
    std::fill(canvas.begin(), canvas.end(), uint8_t{0});
    for (const TileKey& c : quarter) {
      auto found = store->read(c, bytes);
      if (!found) return std::move(found).failure();
      if (!*found) continue;
      auto pixels = decode_webp_tile(bytes);
      if (!pixels) return fail("a tile at zoom " + std::to_string(c.zoom) + " can't be read: " + pixels.error());
      // The northern child (the higher TMS row) is the upper half.
      const std::size_t x0 = std::size_t{c.column % 2} * kTileSide;
      // Column 11, row 6 gives x0 = 256 and y0 = 256, the lower right quarter.
      const std::size_t y0 = c.row % 2 == 1 ? 0 : kTileSide;
      for (std::size_t y = 0; y < kTileSide; ++y) {
        std::copy_n(pixels->data() + y * kTileSide * 4, kTileSide * 4,
                    canvas.data() + ((y0 + y) * kLargeTileSide + x0) * 4);
      }
    }
    auto tile = encode_large_webp_tile(canvas, request.quality);
    if (!tile) return std::move(tile).failure();
    if (!tile->empty()) {
      if (Status st = store->stage_replacement({place, *tile}); !st) return st;
    }
    ++done;
    // The division is sound because the loop runs only when there are parents.
    job.progress(request.start + request.span * static_cast<double>(done) / static_cast<double>(parents.size()),
                 request.stage);
  }
  return store->commit_replacement();
}

}  // namespace quillet
