/*
 * Builds a pyramid of lossless WebP terrain tiles from one raw file of floats and stores it in an
 * MBTiles file. build_terrain_pyramid goes from the top zoom down: workers cut tiles out of the
 * level above, average them to half size below the top, write those heights to a file for the next
 * level, and encode and store each tile that has data. Heights stay floats between levels, so
 * encoding's rounding doesn't add up. The workers of a level share a LevelWork, whose mutex also
 * guards the writer, and a level ends before the next one starts.
 */
#include "convert/terrain_tiles.hpp"

#include <webp/decode.h>
#include <webp/encode.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "base/file_io.hpp"
#include "base/text.hpp"
#include "mbtiles/mbtiles_writer.hpp"

namespace quillet {
namespace {

// NaN doesn't equal itself, so no-data is tested with std::isnan, not by comparing with this
// constant.
constexpr float kNoData = std::numeric_limits<float>::quiet_NaN();
// Lossless effort: the fastest level. On an 8000-pixel DEM level 1 took 30 % more processor time
// for tiles 22 % smaller; the exact warp already makes terrain the slower chain.
constexpr int kLosslessLevel = 0;
// Bytes in one row of a tile's packed RGB, without padding.
constexpr std::size_t kRgbStride = std::size_t{kTerrainTileSide} * 3;

std::string tile_name(uint32_t zoom, uint64_t column, uint64_t row) {
  return std::to_string(zoom) + "/" + std::to_string(column) + "/" + std::to_string(row);
}

// Closes the descriptor when it goes.
class Descriptor {
 public:
  // -1 stands for no open file, and the destructor skips it.
  explicit Descriptor(int fd = -1) : m_fd(fd) {}
  // Copying is ruled out because two owners would close the same descriptor twice.
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (m_fd >= 0) file_io::close(m_fd);
  }
  int get() const { return m_fd; }

 private:
  int m_fd;
};

// The window [column, column + side) × [row, row + side) of the zoom's pixels, NaN outside the
// grid.
Status read_window(int fd, const HeightGrid& grid, uint64_t column, uint64_t row, uint32_t side,
                   std::vector<float>& out) {
  // Filled with no-data first, so the columns and rows skipped below, and a window wholly outside
  // the grid, need no further work.
  out.assign(std::size_t{side} * side, kNoData);
  const uint64_t x0 = std::max(column, grid.first_column);
  const uint64_t x1 = std::min(column + side, grid.first_column + grid.width);
  // Tested before x1 - x0 is taken, which is unsigned and would wrap.
  if (x0 >= x1) return ok();
  for (uint32_t y = 0; y < side; ++y) {
    const uint64_t global_row = row + y;
    if (global_row < grid.first_row || global_row >= grid.first_row + grid.height) continue;
    // The file holds the grid's rows without gaps, starting at its first pixel. With a grid 1000
    // wide starting at column 100 and row 50, and a 256 window at 0, 0, row 60 is read from byte
    // (10 * 1000 + 0) * 4 = 40000: 156 floats, placed from column 100 of the window's row.
    const uint64_t offset = ((global_row - grid.first_row) * grid.width + (x0 - grid.first_column)) * sizeof(float);
    const std::size_t bytes = static_cast<std::size_t>(x1 - x0) * sizeof(float);
    float* to = out.data() + std::size_t{y} * side + (x0 - column);
    if (file_io::read_at(fd, to, bytes, offset) != static_cast<std::int64_t>(bytes)) {
      return fail(std::string("reading heights: ") + (errno != 0 ? std::strerror(errno) : "the file is short"));
    }
  }
  return ok();
}

// Writes the part of a tile of heights that lies inside the grid.
Status write_window(int fd, const HeightGrid& grid, uint64_t column, uint64_t row, std::span<const float> tile) {
  // The reverse of read_window. Workers write different tiles, so their pixels don't overlap and
  // no lock is held here; parts of the tile outside the grid are dropped.
  const uint64_t x0 = std::max(column, grid.first_column);
  const uint64_t x1 = std::min(column + kTerrainTileSide, grid.first_column + grid.width);
  if (x0 >= x1) return ok();
  for (uint32_t y = 0; y < kTerrainTileSide; ++y) {
    const uint64_t global_row = row + y;
    if (global_row < grid.first_row || global_row >= grid.first_row + grid.height) continue;
    const uint64_t offset = ((global_row - grid.first_row) * grid.width + (x0 - grid.first_column)) * sizeof(float);
    const std::size_t bytes = static_cast<std::size_t>(x1 - x0) * sizeof(float);
    const float* from = tile.data() + std::size_t{y} * kTerrainTileSide + (x0 - column);
    if (file_io::write_at(fd, from, bytes, offset) != static_cast<std::int64_t>(bytes)) {
      return fail(std::string("writing heights: ") + std::strerror(errno));
    }
  }
  return ok();
}

// A tile's column and row at its zoom, in tiles and not pixels.
struct TilePlace {
  uint64_t column = 0;
  uint64_t row = 0;  // from the north
};

// The tiles the grid touches inside the world: an extent aligned outwards to whole pixels may
// reach a pixel past the world's edge.
std::vector<TilePlace> tiles_of(const HeightGrid& grid, uint32_t zoom) {
  std::vector<TilePlace> places;
  // An empty grid is turned away first: at column 0 the `- 1` below would wrap to a huge number.
  if (grid.width == 0 || grid.height == 0) return places;
  // At zoom 2 the last index is 3. A grid from column 300 with 500 pixels ends at pixel 799 and so
  // touches columns 1 to 3.
  const uint64_t last = (uint64_t{1} << zoom) - 1;
  const uint64_t c0 = grid.first_column / kTerrainTileSide;
  const uint64_t c1 = std::min(last, (grid.first_column + grid.width - 1) / kTerrainTileSide);
  const uint64_t r0 = grid.first_row / kTerrainTileSide;
  const uint64_t r1 = std::min(last, (grid.first_row + grid.height - 1) / kTerrainTileSide);
  // True when the grid starts past the world's last tile.
  if (c0 > c1 || r0 > r1) return places;
  places.reserve((c1 - c0 + 1) * (r1 - r0 + 1));
  for (uint64_t c = c0; c <= c1; ++c) {
    for (uint64_t r = r0; r <= r1; ++r) places.push_back({c, r});
  }
  return places;
}

// What the workers of one level share.
struct LevelWork {
  const std::vector<TilePlace>* places = nullptr;
  // The index of the next tile to take; fetch_add hands each index to one worker.
  std::atomic<std::size_t> next{0};
  // Tiles finished, empty ones included, for the progress; `stored` leaves those out.
  std::atomic<std::size_t> done{0};
  std::atomic<uint64_t> clamped{0};
  std::atomic<uint64_t> stored{0};
  std::atomic<bool> stop{false};
  std::mutex mutex;  // guards the writer, the extent, the failure and `running`
  std::condition_variable changed;
  std::optional<std::pair<std::size_t, std::string>> failure;  // the first tile that failed, by index
  // Workers that haven't finished; at zero the waiting thread leaves its loop.
  unsigned running = 0;
};

// Descriptors are borrowed here: build_terrain_pyramid owns them and keeps them open until the
// level's workers are joined.
struct LevelFiles {
  int source = -1;  // heights of the level above, or of this level at the top
  HeightGrid source_grid;
  int target = -1;  // this level's heights, written below the top; -1 at the top
  HeightGrid grid;
  uint32_t zoom = 0;
  bool top = false;
};

// Takes tiles until none are left, a tile fails or `stop` is set. Its last act is to lower
// `running` under the mutex, on the failing paths too, or the waiting thread would never finish.
void run_level_worker(LevelWork& work, const LevelFiles& files, TerrainEncoding encoding, MbtilesWriter& writer,
                      std::optional<TileExtent>& extent) {
  // Of the failures recorded the one with the lowest index is kept, so the message depends less on
  // which thread was quicker. It takes the mutex itself and must not be called while that is held.
  const auto record_failure = [&](std::size_t index, std::string text) {
    std::lock_guard lock(work.mutex);
    if (!work.failure || index < work.failure->first) work.failure.emplace(index, std::move(text));
    work.stop = true;
  };
  std::vector<float> window;
  std::vector<float> tile(kTerrainTilePixels);
  // Counted locally and added once at the end, which spares the shared counter an update per tile.
  uint64_t clamped = 0;
  while (!work.stop) {
    const std::size_t i = work.next.fetch_add(1);
    if (i >= work.places->size()) break;
    const TilePlace place = (*work.places)[i];
    const uint64_t column = place.column * kTerrainTileSide;
    const uint64_t row = place.row * kTerrainTileSide;
    Status st = ok();
    if (files.top) {
      st = read_window(files.source, files.source_grid, column, row, kTerrainTileSide, window);
      if (st) std::copy(window.begin(), window.end(), tile.begin());
    } else {
      // A tile covers twice its side in the level above: tile column 3 is pixels 768 to 1023 here
      // and 1536 to 2047 there.
      st = read_window(files.source, files.source_grid, column * 2, row * 2, kTerrainTileSide * 2, window);
      if (st) halve_heights(window, tile);
      // Done before the empty-tile test, for tiles without data too. A region left unwritten could
      // read back as zeros, and the next level would take them for heights at sea level.
      if (st) st = write_window(files.target, files.grid, column, row, tile);
    }
    if (!st) {
      record_failure(i, "tile " + tile_name(files.zoom, place.column, place.row) + ": " + st.error());
      break;
    }
    auto encoded = encode_terrain_tile(tile, encoding, clamped);
    if (!encoded) {
      record_failure(i, "tile " + tile_name(files.zoom, place.column, place.row) + ": " + encoded.error());
      break;
    }
    // An empty result is a tile with no data at all: it isn't stored, yet still counts as done.
    if (!encoded->empty()) {
      std::lock_guard lock(work.mutex);
      Status put =
          put_tile(writer, files.zoom, static_cast<uint32_t>(place.column), static_cast<uint32_t>(place.row), *encoded);
      if (!put) {
        // Written out instead of calling record_failure, which would lock the mutex this thread
        // already holds. Leaving the block releases it before the final lock below.
        if (!work.failure || i < work.failure->first) work.failure.emplace(i, std::move(put).error());
        work.stop = true;
        break;
      }
      // Only the top's tiles set the extent, being the finest outline of the data.
      if (files.top) grow_extent(extent, static_cast<uint32_t>(place.column), static_cast<uint32_t>(place.row));
      work.stored.fetch_add(1);
    }
    work.done.fetch_add(1);
    // Sent without the mutex, so a wake-up can be missed; the waiting thread looks again after 50
    // ms anyway.
    work.changed.notify_one();
  }
  work.clamped.fetch_add(clamped);
  std::lock_guard lock(work.mutex);
  --work.running;
  work.changed.notify_one();
}

// A level's grid cut at the world's edges, so that its tiles cover all of it.
HeightGrid within_world(HeightGrid grid, uint32_t zoom) {
  // The world's side in pixels at this zoom. At zoom 1 it is 512, so a grid from column 500 with
  // 20 pixels is cut to 12.
  const uint64_t side = uint64_t{kTerrainTileSide} << zoom;
  const auto cut = [side](uint64_t first, uint32_t size) {
    return first >= side ? 0U : static_cast<uint32_t>(std::min<uint64_t>(size, side - first));
  };
  grid.width = cut(grid.first_column, grid.width);
  grid.height = cut(grid.first_row, grid.height);
  return grid;
}

// `+=` extends the file name itself, where `/` would make a folder of the prefix.
std::filesystem::path level_path(const std::filesystem::path& prefix, uint32_t zoom) {
  std::filesystem::path p = prefix;
  p += std::to_string(zoom) + ".f32";
  return p;
}

}  // namespace

// The start is rounded down and the end up, so pixels at odd edges keep a parent. Columns 3 to 6
// become 1 to 3: the start is 3 / 2 = 1, the end (3 + 4 + 1) / 2 = 4, the width 3.
HeightGrid height_grid_below(const HeightGrid& grid) {
  const uint64_t column = grid.first_column / 2;
  const uint64_t row = grid.first_row / 2;
  return {static_cast<uint32_t>((grid.first_column + grid.width + 1) / 2 - column),
          static_cast<uint32_t>((grid.first_row + grid.height + 1) / 2 - row), column, row};
}

// Adds to `clamped` without resetting it, so one counter can run over many tiles. All-NaN input
// gives empty bytes as a success, which callers must tell from an image; in a mixed tile
// encode_height fills the NaN pixels.
Result<std::vector<uint8_t>> encode_terrain_tile(std::span<const float> heights, TerrainEncoding encoding,
                                                 uint64_t& clamped) {
  if (heights.size() != kTerrainTilePixels) return fail("a terrain tile must be 256 × 256 heights");
  if (std::all_of(heights.begin(), heights.end(), [](float h) { return std::isnan(h); })) {
    return std::vector<uint8_t>{};
  }
  std::vector<uint8_t> rgb(kTerrainTilePixels * 3);
  for (std::size_t i = 0; i < heights.size(); ++i) {
    const EncodedHeight e = encode_height(encoding, heights[i]);
    clamped += e.clamped ? 1 : 0;
    std::copy(e.rgb.begin(), e.rgb.end(), rgb.begin() + static_cast<std::ptrdiff_t>(i * 3));
  }
  WebPConfig config;
  WebPPicture picture;
  if (WebPConfigInit(&config) == 0 || WebPConfigLosslessPreset(&config, kLosslessLevel) == 0 ||
      WebPPictureInit(&picture) == 0) {
    return fail("the WebP encoder is unusable");
  }
  // Every colour is a height: nothing may be changed to save bytes.
  config.exact = 1;
  // Keeps the picture as ARGB. The YUV form would lose colour detail, and with it the low digits
  // of the heights.
  picture.use_argb = 1;
  picture.width = static_cast<int>(kTerrainTileSide);
  picture.height = static_cast<int>(kTerrainTileSide);
  WebPMemoryWriter writer;
  WebPMemoryWriterInit(&writer);
  picture.writer = WebPMemoryWrite;
  picture.custom_ptr = &writer;
  const bool encoded = WebPPictureImportRGB(&picture, rgb.data(), static_cast<int>(kRgbStride)) != 0 &&
                       WebPEncode(&config, &picture) != 0;
  // Read before the picture is freed, for the message below.
  const int error = picture.error_code;
  WebPPictureFree(&picture);
  if (!encoded) {
    WebPMemoryWriterClear(&writer);
    return fail("WebP encoding failed (error " + std::to_string(error) + ")");
  }
  // The writer's memory belongs to the WebP library, so the bytes are copied out before it is
  // cleared.
  std::vector<uint8_t> out(writer.mem, writer.mem + writer.size);
  WebPMemoryWriterClear(&writer);
  return out;
}

// The reverse of encode_terrain_tile for an image. Pixels that had no data come back as the fill
// height, since the image doesn't mark them.
Result<std::vector<double>> decode_terrain_tile(std::span<const uint8_t> webp, TerrainEncoding encoding) {
  int width = 0;
  int height = 0;
  // The size is read from the header first, because the decoding buffer below has room for exactly
  // one tile.
  if (WebPGetInfo(webp.data(), webp.size(), &width, &height) == 0) return fail("not a WebP image");
  if (width != static_cast<int>(kTerrainTileSide) || height != static_cast<int>(kTerrainTileSide)) {
    return fail("a " + std::to_string(width) + " × " + std::to_string(height) + " image, not 256 × 256");
  }
  std::vector<uint8_t> rgb(kTerrainTilePixels * 3);
  if (WebPDecodeRGBInto(webp.data(), webp.size(), rgb.data(), rgb.size(), static_cast<int>(kRgbStride)) == nullptr) {
    return fail("the WebP data is damaged");
  }
  std::vector<double> heights(kTerrainTilePixels);
  for (std::size_t i = 0; i < heights.size(); ++i) {
    heights[i] = decode_height(encoding, rgb[i * 3], rgb[i * 3 + 1], rgb[i * 3 + 2]);
  }
  return heights;
}

// Expects a square of 512 × 512 heights and a tile of 256 × 256; neither size is checked. Each
// output is the mean of the heights present among its four: 10, 20, NaN and 30 give 20, and four
// NaN give NaN. Leaving NaN out keeps the edges of the data from being lost or pulled towards
// zero.
void halve_heights(std::span<const float> square, std::span<float> tile) {
  constexpr std::size_t kSide = kTerrainTileSide;
  for (std::size_t y = 0; y < kSide; ++y) {
    // Row 2y of a square 512 wide: y = 1 starts at element 1024.
    const float* top = square.data() + 2 * y * 2 * kSide;
    const float* bottom = top + 2 * kSide;
    for (std::size_t x = 0; x < kSide; ++x) {
      double sum = 0;
      int count = 0;
      for (const float h : {top[2 * x], top[2 * x + 1], bottom[2 * x], bottom[2 * x + 1]}) {
        if (std::isnan(h)) continue;
        sum += static_cast<double>(h);
        ++count;
      }
      tile[y * kSide + x] = count == 0 ? kNoData : static_cast<float>(sum / count);
    }
  }
}

Result<TerrainOutcome> build_terrain_pyramid(const JobContext& job, const TerrainPyramid& request) {
  // The pixel count of each level, top first. It shares out the progress, and its length tells the
  // main loop which level is the last.
  std::vector<double> weights;
  {
    HeightGrid g = request.grid;
    for (uint32_t z = request.top;; --z) {
      weights.push_back(static_cast<double>(g.width) * g.height);
      // Leaves before --z, as an unsigned zoom 0 would wrap round.
      if (z == request.lowest || z == 0) break;
      g = height_grid_below(g);
    }
  }
  double total = 0;
  for (double w : weights) total += w;

  std::error_code ec;
  // A file left under this name would otherwise be in the way of the new database.
  std::filesystem::remove(request.tiles, ec);
  auto writer = create_mbtiles(request.tiles);
  if (!writer) return std::move(writer).failure();

  TerrainOutcome outcome;
  std::optional<TileExtent> extent;
  HeightGrid above_grid = request.grid;
  std::filesystem::path above_path = request.heights;
  // Held by pointer so that it can be closed and replaced as the pyramid descends.
  auto above = std::make_unique<Descriptor>(file_io::open_read(request.heights));
  if (above->get() < 0) {
    return fail("can't read " + curly_quoted(display_name(request.heights)) + ": " + std::strerror(errno));
  }
  // The top's heights belong to the caller and are left alone; the intermediate level files are
  // this function's own.
  const auto drop_level_file = [&](const std::filesystem::path& path) {
    if (path != request.heights) std::filesystem::remove(path, ec);
  };
  double at = request.start;
  for (uint32_t zoom = request.top;; --zoom) {
    const std::size_t k = request.top - zoom;
    const bool top = k == 0;
    // Cut to the world because tiles_of leaves out tiles beyond its edge: grid pixels there would
    // get no heights written, and the next level would read them.
    const HeightGrid grid = top ? request.grid : within_world(height_grid_below(above_grid), zoom);
    const std::filesystem::path target_path = level_path(request.level_prefix, zoom);
    std::unique_ptr<Descriptor> target;
    if (!top) {
      std::filesystem::remove(target_path, ec);
      target = std::make_unique<Descriptor>(file_io::create_new(target_path));
      if (target->get() < 0) {
        return fail("can't write " + curly_quoted(display_name(target_path)) + ": " + std::strerror(errno));
      }
    }
    const std::vector<TilePlace> places = tiles_of(grid, zoom);
    LevelWork work;
    work.places = &places;
    const LevelFiles files{above->get(), above_grid, top ? -1 : target->get(), grid, zoom, top};
    // At least one worker runs even without tiles, and no more than there are tiles: 8 threads for
    // 3 tiles start 3. The inner max also keeps clamp's upper bound from falling below its lower
    // one.
    const unsigned workers =
        static_cast<unsigned>(std::clamp<std::size_t>(request.threads, 1, std::max<std::size_t>(places.size(), 1)));
    // Set before the threads start, or the loop below could see zero and take the level for
    // finished.
    work.running = workers;
    std::vector<std::thread> threads;
    threads.reserve(workers);
    for (unsigned w = 0; w < workers; ++w) {
      threads.emplace_back(run_level_worker, std::ref(work), std::cref(files), request.encoding, std::ref(*writer),
                           std::ref(extent));
    }
    // Levels of 16, 4 and 1 million pixels get 16/21, 4/21 and 1/21 of the span.
    const double span = total > 0 ? request.span * weights[k] / total : 0;
    {
      std::unique_lock lock(work.mutex);
      std::size_t shown = 0;
      for (bool finished = false; !finished;) {
        // Read before `done`, so the last round still reports the tiles finished just before the
        // workers ended.
        finished = work.running == 0;
        if (job.cancelled()) work.stop = true;
        const std::size_t done = work.done.load();
        if (done > shown && !places.empty()) {
          shown = done;
          // Unlocked during the callback, so that a slow receiver doesn't hold up workers waiting
          // to store tiles.
          lock.unlock();
          job.progress(at + span * static_cast<double>(done) / static_cast<double>(places.size()), request.stage);
          lock.lock();
        }
        // The time limit lets a cancel be noticed while no tile is being finished.
        if (!finished) work.changed.wait_for(lock, std::chrono::milliseconds(50));
      }
    }
    // After this the shared fields can be read without the lock, and `work` may go out of scope.
    for (std::thread& t : threads) t.join();
    // The levels below are means of the top's heights: the top alone says how many were out of range.
    if (top) outcome.clamped += work.clamped.load();
    outcome.tiles += work.stored.load();
    if (!top) {
      // The level above is no longer read.
      above.reset();
      drop_level_file(above_path);
    }
    // The level's own file is closed and removed on both ways out; a cancel is reported ahead of a
    // tile's failure.
    if (job.cancelled() || work.failure) {
      target.reset();
      if (!top) std::filesystem::remove(target_path, ec);
      if (job.cancelled()) return cancel_failure();
      return fail(std::move(work.failure->second));
    }
    at += span;
    // Nothing reads the lowest level's heights, so they go at once.
    if (k + 1 >= weights.size()) {
      target.reset();
      if (!top) std::filesystem::remove(target_path, ec);
      break;
    }
    if (!top) {
      // Read back through a descriptor of its own, the writes done.
      target.reset();
      above = std::make_unique<Descriptor>(file_io::open_read(target_path));
      above_path = target_path;
      if (above->get() < 0) {
        return fail("can't read the heights of zoom " + std::to_string(zoom) + ": " + std::strerror(errno));
      }
    }
    // The next level reads with this level's cut grid, which matches how its file was written.
    // After the top, `above` still points at the caller's heights.
    above_grid = grid;
  }
  // A map sets its raster-dem source from this row.
  const MetadataRow encoding{"encoding", std::string(encoding_metadata_name(request.encoding))};
  if (Status st = finish_mbtiles(*writer, request.name, "webp", request.lowest, request.top, extent, {&encoding, 1});
      !st) {
    return std::move(st).failure();
  }
  return outcome;
}

}  // namespace quillet
