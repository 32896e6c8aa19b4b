// The V2 half of the tile package conversion: bundles read whole when stored, as one forward
// stream when deflated; several deflated bundles are inflated at once on their own threads.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

#include "base/cores.hpp"
#include "base/result.hpp"
#include "base/text.hpp"
#include "mbtiles/mbtiles_writer.hpp"
#include "tpk/bundle_steps.hpp"
#include "tpk/bundle_v2.hpp"
#include "tpk/tpk_convert.hpp"

namespace quillet {
namespace {

constexpr uint8_t kPngSignatureHead[] = {0x89, 'P', 'N', 'G'};

// `tile_at` holds, while a tile is stored, where its bytes lie in the package file.
Status read_stored(TpkArchive& archive, const V2Bundle& bundle, Bytes& spare, BundleSteps& steps,
                   const TileVisitor& store, std::optional<uint64_t>& tile_at) {
  // As for classic bundles: a second core reads and sums the bundle while its tiles go into the
  // database, and a checksum mismatch still fails the run before anything is committed.
  auto entry = fill_tpk_entry(archive, bundle.name, std::move(spare));
  if (!entry) return std::move(entry).failure();
  const uint8_t* start = entry->data().data();
  Status walked = read_v2_bundle_tiles(
      bundle.address, entry->data(), bundle.name,
      [&](const BundleTile& tile) {
        // Tiles come in offset order, so where this one ends is how far the walk has come.
        const auto reached = static_cast<uint64_t>(tile.data.data() - start) + tile.data.size();
        if (Status step = steps.at(reached); !step) return step;
        if (const auto at = entry->file_offset()) tile_at = *at + static_cast<uint64_t>(tile.data.data() - start);
        Status stored = store(tile);
        tile_at.reset();
        return stored;
      },
      [&](uint64_t end) { return entry->reach(end); });
  Status verified = entry->finish();
  spare = entry->release();
  if (!verified) return verified;
  return walked;
}

// Inflating a bundle is slower than storing its tiles, so the following bundle is inflated at the
// same time, this far ahead of its turn: two bundles unpack at once within a bounded memory.
constexpr size_t kStreamChunksAhead = 32;

Status read_streamed(Result<TpkEntryStream> stream, const V2Bundle& bundle, BundleSteps& steps,
                     const TileVisitor& store) {
  if (!stream) return std::move(stream).failure();
  SteppedStream source(*stream, steps);
  Status walked = stream_v2_bundle_tiles(bundle.address, source, bundle.name, store);
  if (!walked) return walked;
  if (Status rest = source.skip_rest(); !rest) return rest;
  return stream->finish();
}

// Inflating one bundle runs at about half the rate the database takes tiles in, so several
// deflated bundles are inflated at once, each on its own thread, and their tiles are stored in
// whatever order they arrive: the order does not matter, as the archive orders tiles by id. Each thread stays a few
// small batches (2 MiB) ahead.
constexpr unsigned kMaxLanes = 4;
constexpr size_t kLaneBatchBytes = 256 * 1024;
constexpr size_t kLaneBatchesAhead = 8;
constexpr auto kCancelPoll = std::chrono::milliseconds(20);

struct LaneTile {
  uint32_t level = 0;
  uint32_t column = 0;
  uint32_t row = 0;
  size_t at = 0;  // within the batch's data
  size_t size = 0;
};

// Tiles of one bundle, in its offset order; the last batch of a bundle carries how it ended.
struct Batch {
  size_t bundle = 0;
  Bytes data;
  std::vector<LaneTile> tiles;
  uint64_t reached = 0;  // bundle bytes passed once these tiles are stored
  bool last = false;
  Status outcome;
};

struct Lane {
  std::thread thread;
  std::condition_variable wake;   // something for the lane to do: a bundle, room in its queue, or stop
  std::atomic<bool> stop{false};  // drop the bundle being read; no other will come
  // Under Lanes::m_lock:
  std::deque<Batch> ready;
  std::vector<Batch> spare;
  std::optional<TpkEntryStream> assigned;  // handed over, not yet taken by the thread
  size_t bundle = 0;                       // the latest one handed over
  bool busy = false;                       // handed a bundle whose last batch is not out yet
  bool full = false;                       // waiting for its queue to drain to half
  bool quit = false;
};

class Lanes {
 public:
  // Starts up to `count` threads; fewer (maybe none) when the system has no more to give.
  Lanes(const V2Plan& plan, unsigned count) : m_plan(plan) {
    for (unsigned i = 0; i < count; ++i) {
      auto lane = std::make_unique<Lane>();
      Lane* raw = lane.get();
      try {
        lane->thread = std::thread([this, raw] { run(*raw); });
      } catch (const std::system_error&) {
        break;
      }
      m_lanes.push_back(std::move(lane));
    }
  }
  Lanes(const Lanes&) = delete;
  Lanes& operator=(const Lanes&) = delete;
  ~Lanes() { halt(); }

  size_t size() const { return m_lanes.size(); }

  void halt() {
    {
      std::lock_guard guard(m_lock);
      for (auto& lane : m_lanes) {
        lane->stop.store(true);
        lane->quit = true;
      }
    }
    for (auto& lane : m_lanes) lane->wake.notify_all();
    for (auto& lane : m_lanes) {
      if (lane->thread.joinable()) lane->thread.join();
    }
  }

  // Stops the lanes reading a bundle after `bundle`.
  void stop_after(size_t bundle) {
    {
      std::lock_guard guard(m_lock);
      for (auto& lane : m_lanes) {
        if (lane->busy && lane->bundle > bundle) lane->stop.store(true);
      }
    }
    for (auto& lane : m_lanes) lane->wake.notify_all();
  }

  // A lane with nothing to read, if any.
  Lane* idle() {
    std::lock_guard guard(m_lock);
    for (auto& lane : m_lanes) {
      if (!lane->busy) return lane.get();
    }
    return nullptr;
  }

  void assign(Lane& lane, size_t bundle, TpkEntryStream stream) {
    {
      std::lock_guard guard(m_lock);
      lane.assigned.emplace(std::move(stream));
      lane.bundle = bundle;
      lane.busy = true;
    }
    lane.wake.notify_all();
  }

  // The next batch of any lane, that of the earliest bundle when several have one; nothing when
  // none arrived within the wait, or when `may_assign` and a lane has become idle.
  std::optional<std::pair<Lane*, Batch>> next(bool may_assign) {
    std::unique_lock guard(m_lock);
    // The earliest bundle's tiles first: tiles that reach the database in bundle order insert
    // faster (its index grows in fewer places), and any lane's do when that one has none yet.
    const auto found = [&]() -> Lane* {
      Lane* earliest = nullptr;
      for (auto& lane : m_lanes) {
        if (!lane->ready.empty() &&
            (earliest == nullptr || lane->ready.front().bundle < earliest->ready.front().bundle)) {
          earliest = lane.get();
        }
      }
      return earliest;
    };
    const auto any_idle = [&] {
      return may_assign && std::any_of(m_lanes.begin(), m_lanes.end(), [](const auto& l) { return !l->busy; });
    };
    Lane* lane = found();
    if (lane == nullptr && !any_idle()) {
      m_to_main.wait_for(guard, kCancelPoll, [&] {
        return any_idle() ||
               std::any_of(m_lanes.begin(), m_lanes.end(), [](const auto& l) { return !l->ready.empty(); });
      });
      lane = found();
    }
    if (lane == nullptr) return std::nullopt;
    Batch batch = std::move(lane->ready.front());
    lane->ready.pop_front();
    // A full lane is woken once its queue is half empty, not at every batch: waking a thread
    // costs more than a batch on some machines.
    const bool wake = lane->full && lane->ready.size() <= kLaneBatchesAhead / 2;
    guard.unlock();
    if (wake) lane->wake.notify_all();
    return std::make_pair(lane, std::move(batch));
  }

  // A stored batch goes back to its lane, to be filled again.
  void give_back(Lane& lane, Batch batch) {
    std::lock_guard guard(m_lock);
    lane.spare.push_back(std::move(batch));
  }

 private:
  // What a lane's walk reads: its stream, stopping when asked to and handing on a batch at each
  // step of a long gap, so that progress and cancellation keep moving.
  class Source final : public ForwardSource {
   public:
    Source(Lanes& lanes, Lane& lane, TpkEntryStream& stream, Batch& batch)
        : m_lanes(lanes), m_lane(lane), m_stream(stream), m_batch(batch) {}
    uint64_t size() const override { return m_stream.size(); }
    uint64_t position() const { return m_position; }
    Status read(std::span<uint8_t> out) override {
      if (m_lane.stop.load(std::memory_order_relaxed)) return stopped();
      if (Status status = m_stream.read(out); !status) return status;
      m_position += out.size();
      return ok();
    }
    Status skip(uint64_t count) override {
      while (count > 0) {
        const uint64_t step = std::min(count, kBundleStepBytes);
        if (m_lane.stop.load(std::memory_order_relaxed)) return stopped();
        if (Status status = m_stream.skip(step); !status) return status;
        m_position += step;
        count -= step;
        if (step == kBundleStepBytes) {
          m_batch.reached = m_position;
          if (Status handed = m_lanes.hand_on(m_lane, m_batch); !handed) return handed;
        }
      }
      return ok();
    }
    static Failure stopped() { return fail("stopped"); }

   private:
    Lanes& m_lanes;
    Lane& m_lane;
    TpkEntryStream& m_stream;
    Batch& m_batch;
    uint64_t m_position = 0;
  };

  void run(Lane& lane) {
    while (true) {
      std::optional<TpkEntryStream> stream;
      size_t bundle = 0;
      {
        std::unique_lock guard(m_lock);
        lane.wake.wait(guard, [&] { return lane.quit || lane.assigned.has_value(); });
        if (lane.quit) return;
        stream.emplace(std::move(*lane.assigned));
        lane.assigned.reset();
        bundle = lane.bundle;
      }
      walk(lane, bundle, *stream);
    }
  }

  void walk(Lane& lane, size_t bundle, TpkEntryStream& stream) {
    Batch batch = fresh(lane, bundle);
    Source source(*this, lane, stream, batch);
    Status outcome = stream_v2_bundle_tiles(
        m_plan.bundles[bundle].address, source, m_plan.bundles[bundle].name, [&](const BundleTile& tile) -> Status {
          batch.tiles.push_back(LaneTile{tile.level, tile.column, tile.row, batch.data.size(), tile.data.size()});
          batch.data.insert(batch.data.end(), tile.data.begin(), tile.data.end());
          batch.reached = source.position();
          if (batch.data.size() < kLaneBatchBytes) return ok();
          return hand_on(lane, batch);
        });
    // The rest is read too, in steps, so that a checksum error or surplus data still fail the run.
    if (outcome) outcome = source.skip(stream.size() - source.position());
    if (outcome) outcome = stream.finish();
    std::unique_lock guard(m_lock);
    if (!lane.stop.load()) {
      batch.last = true;
      batch.outcome = std::move(outcome);
      if (batch.outcome) batch.reached = stream.size();
      lane.ready.push_back(std::move(batch));
    }
    lane.busy = false;
    guard.unlock();
    m_to_main.notify_all();
  }

  Batch fresh(Lane& lane, size_t bundle) {
    Batch batch;
    {
      std::lock_guard guard(m_lock);
      if (!lane.spare.empty()) {
        batch = std::move(lane.spare.back());
        lane.spare.pop_back();
      }
    }
    batch.bundle = bundle;
    batch.data.clear();
    batch.tiles.clear();
    batch.reached = 0;
    batch.last = false;
    batch.outcome = ok();
    return batch;
  }

  // Queues `batch` for the inserting thread, waiting while the lane is far enough ahead, and
  // starts a fresh one in its place.
  Status hand_on(Lane& lane, Batch& batch) {
    const size_t bundle = batch.bundle;
    const uint64_t reached = batch.reached;
    {
      std::unique_lock guard(m_lock);
      if (lane.ready.size() >= kLaneBatchesAhead) {
        lane.full = true;
        lane.wake.wait(guard, [&] { return lane.stop.load() || lane.ready.size() <= kLaneBatchesAhead / 2; });
        lane.full = false;
      }
      if (lane.stop.load()) return Source::stopped();
      lane.ready.push_back(std::move(batch));
    }
    m_to_main.notify_all();
    batch = fresh(lane, bundle);
    batch.reached = reached;
    return ok();
  }

  const V2Plan& m_plan;
  std::vector<std::unique_ptr<Lane>> m_lanes;
  std::mutex m_lock;
  std::condition_variable m_to_main;
};

// Where the read stands over all bundles together: progress is the share of their bytes passed.
class TotalSteps {
 public:
  TotalSteps(const ReadProgress& job, std::string_view stage, uint64_t total)
      : m_job(job), m_stage(stage), m_total(total) {}

  void passed(uint64_t more, bool bundle_ended) {
    m_done += more;
    if (!bundle_ended && (m_done < m_next || m_done >= m_total)) return;
    m_next = (m_done / kBundleStepBytes + 1) * kBundleStepBytes;
    m_job.progress(static_cast<double>(m_done) / static_cast<double>(m_total), m_stage);
  }

 private:
  const ReadProgress& m_job;
  std::string_view m_stage;
  uint64_t m_total;
  uint64_t m_done = 0;
  uint64_t m_next = kBundleStepBytes;
};

using StoreFn = std::function<Status(const BundleTile& tile, size_t bundle)>;

// The sizes of the bundles when every one is deflated, can be inflated straight from the file
// and lies at a place no other bundle has (otherwise the order in which tiles are stored would
// decide which copy of a tile is kept); nothing when the bundles are to be read one by one.
std::optional<std::vector<uint64_t>> parallel_sizes(TpkArchive& archive, const V2Plan& plan) {
  std::vector<uint64_t> sizes;
  std::set<std::tuple<uint32_t, uint32_t, uint32_t>> places;
  for (const V2Bundle& bundle : plan.bundles) {
    if (!places.emplace(bundle.address.level, bundle.address.row0, bundle.address.col0).second) return std::nullopt;
    auto info = stat_tpk_entry(archive, bundle.name);
    if (!info || info->stored || !tpk_entry_streams_directly(archive, bundle.name)) return std::nullopt;
    sizes.push_back(info->size);
  }
  return sizes;
}

// Reads every bundle through the lanes. A bundle that fails stops the lanes reading later ones;
// those still reading earlier ones go on to their end, so the failure returned is that of the
// first failing bundle in reading order, whatever the threads' timing.
Status read_in_lanes(TpkArchive& archive, const V2Plan& plan, const std::vector<uint64_t>& sizes, Lanes& lanes,
                     const ReadProgress& job, std::string_view stage, const StoreFn& store) {
  uint64_t total = 0;
  for (uint64_t size : sizes) total += size;
  TotalSteps steps(job, stage, std::max<uint64_t>(total, 1));
  std::vector<uint64_t> passed(sizes.size(), 0);
  std::vector<bool> ended(sizes.size(), false);
  std::optional<std::pair<size_t, Failure>> failed;
  size_t next_bundle = 0;

  const auto record = [&](size_t bundle, Failure failure) {
    if (failed && failed->first < bundle) return;
    failed.emplace(bundle, std::move(failure));
    lanes.stop_after(bundle);
  };
  const auto finished = [&] {
    const size_t need = failed ? failed->first : sizes.size();
    if (!failed && next_bundle < sizes.size()) return false;
    return std::all_of(ended.begin(), ended.begin() + static_cast<std::ptrdiff_t>(need), [](bool e) { return e; });
  };

  while (!finished()) {
    if (job.cancelled()) return cancel_failure();
    while (!failed && next_bundle < sizes.size()) {
      Lane* lane = lanes.idle();
      if (lane == nullptr) break;
      const size_t bundle = next_bundle++;
      auto stream = open_tpk_entry_stream(archive, plan.bundles[bundle].name, kNoEntryLimit, 0);
      // Only a stream that reads the file itself may be read beside the others (it was checked
      // above; only a failing inflate set-up can make it otherwise).
      if (!stream || !stream->direct()) {
        ended[bundle] = true;
        record(bundle, stream ? fail("reading " + utf8_lossy(plan.bundles[bundle].name) + ": out of memory")
                              : std::move(stream).failure());
        break;
      }
      lanes.assign(*lane, bundle, std::move(*stream));
    }
    if (finished()) break;
    auto got = lanes.next(!failed && next_bundle < sizes.size());
    if (!got) continue;
    auto& [lane, batch] = *got;
    const size_t bundle = batch.bundle;
    if (!failed) {
      for (const LaneTile& tile : batch.tiles) {
        if (job.cancelled()) return cancel_failure();
        const BundleTile placed{tile.level, tile.column, tile.row,
                                std::span<const uint8_t>(batch.data.data() + tile.at, tile.size)};
        if (Status put = store(placed, bundle); !put) return put;
      }
      if (job.cancelled()) return cancel_failure();
      if (!batch.last || batch.outcome) {
        steps.passed(batch.reached - passed[bundle], batch.last);
        passed[bundle] = batch.reached;
      }
    }
    if (batch.last) {
      ended[bundle] = true;
      if (!batch.outcome) record(bundle, std::move(batch.outcome).failure());
    }
    lanes.give_back(*lane, std::move(batch));
  }
  if (failed) return std::move(failed->second);
  return ok();
}
}  // namespace

Result<PackageTiles> read_v2_tiles(TpkArchive& archive, const V2Plan& plan, TileSink& sink, const ReadProgress& job,
                                   std::string_view stage, std::string_view package, std::string_view tileset_name,
                                   unsigned inflate_streams) {
  const uint64_t listed = plan.bundles.size();
  uint64_t examined = 0;
  uint64_t stored = 0;
  // The format row is that of the first tile in reading order, however the tiles arrived.
  std::vector<std::optional<std::string_view>> first_format(plan.bundles.size());
  std::optional<TileExtent> extent;
  Bytes spare;
  Bytes repaired;
  std::optional<uint64_t> tile_at;

  const StoreFn store = [&](const BundleTile& tile, size_t bundle) -> Status {
    std::span<const uint8_t> data = tile.data;
    std::optional<uint64_t> at = tile_at;
    if (lacks_png_signature_head(data)) {
      repaired.assign(std::begin(kPngSignatureHead), std::end(kPngSignatureHead));
      repaired.insert(repaired.end(), data.begin(), data.end());
      data = repaired;
      at.reset();
    }
    Status put = at ? sink.put_stored(tile.level, tile.column, tile.row, data, *at)
                    : sink.put(tile.level, tile.column, tile.row, data);
    if (!put) return put;
    if (!first_format[bundle]) first_format[bundle] = sniff_tile_format(data);
    if (tile.level == plan.max_zoom) {
      grow_extent(extent, tile.column, tile.row);
    }
    ++stored;
    return ok();
  };

  std::optional<std::vector<uint64_t>> sizes;
  std::optional<Lanes> lanes;
  if (job.cancelled()) return cancel_failure();
  if ((sizes = parallel_sizes(archive, plan))) {
    const unsigned usable = usable_cores();
    const unsigned wanted = inflate_streams > 0 ? inflate_streams : std::clamp(usable - 1, 1u, kMaxLanes);
    lanes.emplace(plan, static_cast<unsigned>(std::min<size_t>(wanted, plan.bundles.size())));
  }
  if (lanes && lanes->size() > 0) {
    Status read = read_in_lanes(archive, plan, *sizes, *lanes, job, stage, store);
    lanes->halt();
    if (!read) return std::move(read).failure();
  } else {
    lanes.reset();
    // The next bundle's stream, opened while this one is read; its failures wait for its turn.
    std::optional<Result<TpkEntryStream>> following;
    for (size_t i = 0; i < plan.bundles.size(); ++i) {
      const V2Bundle& bundle = plan.bundles[i];
      if (job.cancelled()) return cancel_failure();
      ++examined;
      auto info = stat_tpk_entry(archive, bundle.name);
      if (!info) return fail(std::move(info).error());
      const double from = static_cast<double>(examined - 1) / static_cast<double>(listed);
      const double to = static_cast<double>(examined) / static_cast<double>(listed);
      BundleSteps steps(job, stage, from, to, info->size);
      const TileVisitor visit = [&](const BundleTile& tile) { return store(tile, i); };
      Status read;
      if (info->stored) {
        read = read_stored(archive, bundle, spare, steps, visit, tile_at);
      } else {
        Result<TpkEntryStream> stream =
            following ? std::move(*following)
                      : open_tpk_entry_stream(archive, bundle.name, kNoEntryLimit, kStreamChunksAhead);
        following.reset();
        // Only streams that read the file themselves may run beside each other.
        if (stream && stream->direct() && i + 1 < plan.bundles.size() &&
            tpk_entry_streams_directly(archive, plan.bundles[i + 1].name)) {
          following.emplace(
              open_tpk_entry_stream(archive, plan.bundles[i + 1].name, kNoEntryLimit, kStreamChunksAhead));
        }
        read = read_streamed(std::move(stream), bundle, steps, visit);
      }
      if (!read) return std::move(read).failure();
      job.progress(to, stage);
    }
  }

  if (stored == 0) {
    return fail("no tiles could be read from this " + std::string(package) + " (it may be empty or corrupt).");
  }
  std::optional<std::string_view> format;
  for (const auto& found : first_format) {
    if (found) {
      format = found;
      break;
    }
  }
  return PackageTiles{
      stored, std::string(tileset_name), std::string(format.value_or("png")), plan.min_zoom, plan.max_zoom, extent};
}

}  // namespace quillet
