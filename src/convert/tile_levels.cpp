/*
 * Builds the zoom levels beneath a tile set's top zoom, turning each group of up to four child
 * tiles into one parent tile. build_lower_levels works downwards one level at a time: it lists the
 * parents, lets worker threads decode, halve and re-encode them in memory, joins the threads and
 * only then writes the level. The next round reads the tiles just written, so a level must be
 * stored before the one below it starts. The workers of a level share one LevelWork, from which
 * they claim parents by index and into which they put results, progress and failures.
 */
#include "convert/tile_levels.hpp"

#include <webp/decode.h>
#include <webp/encode.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "base/text.hpp"
#include "mbtiles/tile_store.hpp"

namespace quillet {
namespace {

// Into a buffer of kTileRgbaBytes, reused tile after tile.
Status decode_into(std::span<const uint8_t> webp, std::span<uint8_t> rgba) {
  int width = 0;
  int height = 0;
  // The header is checked before decoding, so an image of another size gets a message naming its
  // size and never reaches the fixed-size buffer.
  if (WebPGetInfo(webp.data(), webp.size(), &width, &height) == 0) return fail("not a WebP image");
  if (width != static_cast<int>(kTileSide) || height != static_cast<int>(kTileSide)) {
    return fail("a " + std::to_string(width) + " × " + std::to_string(height) + " image, not 256 × 256");
  }
  if (WebPDecodeRGBAInto(webp.data(), webp.size(), rgba.data(), rgba.size(), static_cast<int>(kTileSide * 4)) ==
      nullptr) {
    return fail("the WebP data is damaged");
  }
  return ok();
}

// A parent tile by its TMS place; the stored row counts from the south.
struct TilePlace {
  uint32_t column = 0;
  uint32_t row = 0;
  auto operator<=>(const TilePlace&) const = default;
};

// The parents of the level's tiles, in column then row order.
Result<std::vector<TilePlace>> parents_of_level(TileStore& store, uint32_t zoom) {
  // Up to four keys halve to the same place: columns 4 and 5 with rows 6 and 7 all give (2, 3).
  // Sorting comes first because std::unique drops only neighbouring duplicates.
  auto keys = store.keys_at(zoom);
  if (!keys) return std::move(keys).failure();
  std::vector<TilePlace> parents;
  parents.reserve(keys->size());
  for (const TileKey& k : *keys) parents.push_back({k.column / 2, k.row / 2});
  std::sort(parents.begin(), parents.end());
  parents.erase(std::unique(parents.begin(), parents.end()), parents.end());
  return parents;
}

// The parent tile at `zoom - 1`, or an empty result when it would be fully transparent.
Result<std::vector<uint8_t>> reduce_parent(TileStore& store, uint32_t zoom, TilePlace parent,
                                           std::vector<uint8_t>& child_bytes, std::vector<uint8_t>& child_pixels,
                                           std::vector<uint8_t>& parent_pixels, float quality, bool nearest) {
  // The buffer still holds the worker's previous parent, and absent children are skipped below, so
  // without this clearing their quarters would show old pixels.
  std::fill(parent_pixels.begin(), parent_pixels.end(), uint8_t{0});
  for (uint32_t qy = 0; qy < 2; ++qy) {
    for (uint32_t qx = 0; qx < 2; ++qx) {
      // The northern children have the higher TMS row.
      const TileKey child{zoom, parent.column * 2 + qx, parent.row * 2 + 1 - qy};
      // Parent row 3 has child rows 7 and 6; qy 0 reads row 7, the northern one, into the upper
      // half of the pixels.
      auto found = store.read(child, child_bytes);
      if (!found) return std::move(found).failure();
      // No tile, or one without bytes: transparent.
      if (!*found || child_bytes.empty()) continue;
      if (Status st = decode_into(child_bytes, child_pixels); !st) {
        return fail("tile " + xyz_name(child) + " can't be read: " + st.error());
      }
      reduce_into_quarter(child_pixels.data(), qx, qy, parent_pixels, nearest);
    }
  }
  return encode_webp_tile(parent_pixels, quality);
}

// What the workers of one level share.
struct LevelWork {
  // Keeps a reference to the places, so the caller's vector must outlive this object. The results
  // are sized here and never resized, which lets workers fill separate slots without the lock.
  explicit LevelWork(const std::vector<TilePlace>& places) : parents(places), tiles(places.size()) {}
  const std::vector<TilePlace>& parents;
  std::vector<std::vector<uint8_t>> tiles;  // by parent index
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> done{0};
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<std::pair<std::size_t, std::string>> failure;  // the first parent that failed, by index
  unsigned running = 0;
  float quality = kDefaultWebpQuality;
  bool nearest = false;
};

// Claims parents until none are left, a tile fails or `stop` is set. As `stop` is read only before
// a claim, a tile already begun is finished; every index below a failing one has been claimed by
// then, so among tile failures the lowest index wins whatever the thread count.
void run_worker(LevelWork& work, const std::filesystem::path& path, uint32_t zoom) {
  const auto record_failure = [&](std::size_t index, std::string text) {
    std::lock_guard lock(work.mutex);
    if (!work.failure || index < work.failure->first) work.failure.emplace(index, std::move(text));
    work.stop = true;
  };
  auto store = TileStore::open(path, TileStore::Access::kRead);
  // Without a store the loop is skipped, but control still reaches the end, where this worker is
  // counted off; an early return would leave the waiting thread waiting forever.
  if (!store) record_failure(0, store.error());
  std::vector<uint8_t> bytes;
  std::vector<uint8_t> child(kTileRgbaBytes);
  std::vector<uint8_t> parent(kTileRgbaBytes);
  while (store && !work.stop) {
    // The atomic increment hands each index to one worker only, so the slot written below has a
    // single writer.
    const std::size_t i = work.next.fetch_add(1);
    if (i >= work.parents.size()) break;
    auto tile = reduce_parent(*store, zoom, work.parents[i], bytes, child, parent, work.quality, work.nearest);
    if (!tile) {
      record_failure(i, std::move(tile).error());
      break;
    }
    work.tiles[i] = std::move(*tile);
    work.done.fetch_add(1);
    work.changed.notify_one();
  }
  // The count drops under the mutex that the waiting thread holds when it reads it.
  std::lock_guard lock(work.mutex);
  --work.running;
  work.changed.notify_one();
}

// Expects `tiles` to run parallel to `places`. Empty entries are the fully transparent parents and
// are left out, so they are no longer seen as children at the next level.
Status write_level(const std::filesystem::path& path, uint32_t zoom, const std::vector<TilePlace>& places,
                   const std::vector<std::vector<uint8_t>>& tiles) {
  auto store = TileStore::open(path, TileStore::Access::kWrite);
  if (!store) return std::move(store).failure();
  std::vector<StoredTile> stored;
  stored.reserve(places.size());
  for (std::size_t i = 0; i < places.size(); ++i) {
    if (!tiles[i].empty()) stored.push_back({{zoom, places[i].column, places[i].row}, tiles[i]});
  }
  return store->add(stored);
}

}  // namespace

Result<std::vector<uint8_t>> decode_webp_tile(std::span<const uint8_t> webp) {
  std::vector<uint8_t> rgba(kTileRgbaBytes);
  if (Status st = decode_into(webp, rgba); !st) return std::move(st).failure();
  return rgba;
}

Result<std::vector<uint8_t>> encode_webp_tile(std::span<const uint8_t> rgba, float quality) {
  if (rgba.size() != kTileRgbaBytes) return fail("a tile must be 256 × 256 RGBA pixels");
  bool any_visible = false;
  bool all_opaque = true;
  bool hidden_colour = false;
  for (std::size_t i = 0; i < rgba.size(); i += 4) {
    // One pass gathers three facts: whether to store the tile at all, whether alpha can be
    // dropped, and whether any alpha-0 pixel still has colour. The last can come from nearest
    // reduction, which copies a pixel as it is.
    any_visible = any_visible || rgba[i + 3] != 0;
    all_opaque = all_opaque && rgba[i + 3] == 255;
    hidden_colour = hidden_colour || (rgba[i + 3] == 0 && (rgba[i] | rgba[i + 1] | rgba[i + 2]) != 0);
  }
  if (!any_visible) return std::vector<uint8_t>{};
  // The tiler blackens fully transparent pixels before encoding; so do we, for the same bytes.
  std::vector<uint8_t> cleared;
  if (hidden_colour) {
    cleared.assign(rgba.begin(), rgba.end());
    for (std::size_t i = 0; i < cleared.size(); i += 4) {
      if (cleared[i + 3] == 0) cleared[i] = cleared[i + 1] = cleared[i + 2] = 0;
    }
    // The span now points into `cleared`, which is therefore declared outside the block to live
    // until the encoder returns.
    rgba = cleared;
  }

  return encode_webp_pixels(rgba, kTileSide, quality, all_opaque);
}

Result<std::vector<uint8_t>> encode_webp_pixels(std::span<const uint8_t> rgba, uint32_t side, float quality,
                                                bool opaque) {
  // The import calls below take a bare pointer and a stride, so this check is what keeps them
  // within the pixels.
  if (rgba.size() != std::size_t{side} * side * 4) return fail("the pixels are not a square of the side given");
  WebPConfig config;
  WebPPicture picture;
  if (WebPConfigInit(&config) == 0 || WebPPictureInit(&picture) == 0) return fail("the WebP encoder is unusable");
  config.quality = quality;
  picture.width = static_cast<int>(side);
  picture.height = static_cast<int>(side);
  WebPMemoryWriter writer;
  WebPMemoryWriterInit(&writer);
  picture.writer = WebPMemoryWrite;
  picture.custom_ptr = &writer;
  const int stride = static_cast<int>(side * 4);
  // An opaque tile goes in as RGB, as the tiler writes one, so it carries no alpha plane.
  const int imported = opaque ? WebPPictureImportRGBX(&picture, rgba.data(), stride)
                              : WebPPictureImportRGBA(&picture, rgba.data(), stride);
  const bool encoded = imported != 0 && WebPEncode(&config, &picture) != 0;
  // The picture is released on success and failure alike, and its error code is copied out first
  // for the message.
  const int error = picture.error_code;
  WebPPictureFree(&picture);
  if (!encoded) {
    WebPMemoryWriterClear(&writer);
    return fail("WebP encoding failed (error " + std::to_string(error) + ")");
  }
  // The encoded bytes belong to the writer, so they are copied before it is cleared.
  std::vector<uint8_t> out(writer.mem, writer.mem + writer.size);
  WebPMemoryWriterClear(&writer);
  return out;
}

void reduce_into_quarter(const uint8_t* child, uint32_t qx, uint32_t qy, std::span<uint8_t> parent, bool nearest) {
  constexpr uint32_t kHalf = kTileSide / 2;
  constexpr std::size_t kRow = std::size_t{kTileSide} * 4;
  for (uint32_t y = 0; y < kHalf; ++y) {
    // Start of the output row within the quarter: for qx = 1, qy = 1, y = 0 that is row 128 and
    // byte 512 of it, offset 131584.
    uint8_t* out = parent.data() + (std::size_t{qy} * kHalf + y) * kRow + std::size_t{qx} * kHalf * 4;
    if (child == nullptr) {
      std::fill(out, out + kHalf * 4, uint8_t{0});
      continue;
    }
    const uint8_t* top = child + std::size_t{2} * y * kRow;
    const uint8_t* bottom = top + kRow;
    for (uint32_t x = 0; x < kHalf; ++x, top += 8, bottom += 8, out += 4) {
      if (nearest) {
        std::copy(top, top + 4, out);
        continue;
      }
      const uint32_t a0 = top[3];
      const uint32_t a1 = top[7];
      const uint32_t a2 = bottom[3];
      const uint32_t a3 = bottom[7];
      const uint32_t alpha = a0 + a1 + a2 + a3;
      if (alpha == 0) {
        out[0] = out[1] = out[2] = out[3] = 0;
        continue;
      }
      for (int c = 0; c < 3; ++c) {
        // Colours 200 at alpha 255 and 100 at alpha 85, beside two transparent pixels, give 59500
        // / 340 = 175. Adding half the divisor rounds to nearest, and the largest sum, 4 × 255 ×
        // 255, fits easily in 32 bits.
        const uint32_t sum = top[c] * a0 + top[4 + c] * a1 + bottom[c] * a2 + bottom[4 + c] * a3;
        out[c] = static_cast<uint8_t>((sum + alpha / 2) / alpha);
      }
      // Alpha is a plain mean over four, so the sum 340 gives 85. A sum of 1 rounds to 0 while the
      // colour stays; encode_webp_tile blackens such pixels.
      out[3] = static_cast<uint8_t>((alpha + 2) / 4);
    }
  }
}

Status build_lower_levels(const JobContext& job, const LowerLevels& request) {
  double at = request.start;
  for (uint32_t zoom = request.top; zoom > request.lowest; --zoom) {
    // `zoom` is the level read and `zoom - 1` the one written: with top 14, k = 0 builds level 13.
    // A level without a span leaves the bar where it is.
    const std::size_t k = request.top - zoom;
    const double span = k < request.spans.size() ? request.spans[k] : 0;
    std::vector<TilePlace> parents;
    {
      // This store goes out of scope before the workers open theirs and before write_level opens
      // the file for writing.
      auto store = TileStore::open(request.tiles, TileStore::Access::kRead);
      if (!store) return std::move(store).failure();
      auto found = parents_of_level(*store, zoom);
      if (!found) return std::move(found).failure();
      parents = std::move(*found);
    }
    // Nothing at this level: nothing below it either.
    if (parents.empty()) break;

    LevelWork work(parents);
    work.quality = request.quality;
    work.nearest = request.nearest;
    // At least one worker and no more than there are parents: 8 threads for 3 parents start 3, and
    // 0 threads start 1.
    const unsigned workers =
        static_cast<unsigned>(std::clamp<std::size_t>(request.threads, 1, std::max<std::size_t>(parents.size(), 1)));
    // Set before any thread starts, since a quick worker may count itself off at once.
    work.running = workers;
    std::vector<std::thread> threads;
    threads.reserve(workers);
    for (unsigned w = 0; w < workers; ++w) threads.emplace_back(run_worker, std::ref(work), request.tiles, zoom);
    {
      std::unique_lock lock(work.mutex);
      std::size_t shown = 0;
      // Once more after the last worker is done, so the bar reaches the level's end.
      for (bool finished = false; !finished;) {
        // Read before `done`: a worker adds its tiles before it leaves, so once `running` is 0 the
        // count that follows is final.
        finished = work.running == 0;
        if (job.cancelled()) work.stop = true;
        const std::size_t done = work.done.load();
        if (done > shown) {
          shown = done;
          // The callback runs unlocked so that workers can record a failure or leave meanwhile.
          lock.unlock();
          job.progress(at + span * static_cast<double>(done) / static_cast<double>(parents.size()), request.stage);
          lock.lock();
        }
        // The timeout lets a cancel be noticed even when no worker signals.
        if (!finished) work.changed.wait_for(lock, std::chrono::milliseconds(50));
      }
    }
    for (std::thread& t : threads) t.join();
    // Both checks stand between the join and the write, so a partly computed level is never
    // stored.
    if (job.cancelled()) return cancel_failure();
    if (work.failure) return fail(std::move(work.failure->second));
    if (Status st = write_level(request.tiles, zoom - 1, parents, work.tiles); !st) return st;
    at += span;
  }
  return ok();
}

}  // namespace quillet
