// The V2 half of the tile package conversion: bundles read whole when stored, as one forward
// stream when deflated.
#include <algorithm>
#include <optional>

#include "base/result.hpp"
#include "base/text.hpp"
#include "tpk/bundle_steps.hpp"
#include "tpk/bundle_v2.hpp"
#include "tpk/mbtiles_writer.hpp"
#include "tpk/tpk_convert.hpp"

namespace quillet {
namespace {

constexpr uint8_t kPngSignatureHead[] = {0x89, 'P', 'N', 'G'};

class StreamSource final : public ForwardSource {
 public:
  StreamSource(TpkEntryStream& stream, BundleSteps& steps) : m_stream(stream), m_steps(steps) {}
  uint64_t size() const override { return m_stream.size(); }
  Status read(std::span<uint8_t> out) override {
    if (Status status = m_stream.read(out); !status) return status;
    m_position += out.size();
    return m_steps.at(m_position);
  }
  // In steps, so that a long gap (a bundle may declare far more than it holds) stays cancellable.
  Status skip(uint64_t count) override {
    while (count > 0) {
      const uint64_t step = std::min(count, kBundleStepBytes);
      if (Status status = m_stream.skip(step); !status) return status;
      m_position += step;
      count -= step;
      if (Status status = m_steps.at(m_position); !status) return status;
    }
    return ok();
  }

 private:
  TpkEntryStream& m_stream;
  BundleSteps& m_steps;
  uint64_t m_position = 0;
};

Status read_stored(TpkArchive& archive, const V2Bundle& bundle, Bytes& spare, BundleSteps& steps,
                   const TileVisitor& store) {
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
        return store(tile);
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
  StreamSource source(*stream, steps);
  Status walked = stream_v2_bundle_tiles(bundle.address, source, bundle.name, store);
  if (!walked) return walked;
  return stream->finish();
}

}  // namespace

Result<uint64_t> write_v2_tiles(TpkArchive& archive, const V2Plan& plan, const std::filesystem::path& output,
                                const JobContext& job, std::string_view stage, std::string_view package,
                                std::string_view tileset_name) {
  auto writer = create_mbtiles(output);
  if (!writer) return fail(std::move(writer).error());

  const uint64_t listed = plan.bundles.size();
  uint64_t examined = 0;
  uint64_t stored = 0;
  std::optional<std::string_view> format;
  std::optional<TileExtent> extent;
  Bytes spare;
  Bytes repaired;

  const TileVisitor store = [&](const BundleTile& tile) -> Status {
    std::span<const uint8_t> data = tile.data;
    if (lacks_png_signature_head(data)) {
      repaired.assign(std::begin(kPngSignatureHead), std::end(kPngSignatureHead));
      repaired.insert(repaired.end(), data.begin(), data.end());
      data = repaired;
    }
    if (Status put = put_tile(*writer, tile.level, tile.column, tile.row, data); !put) return put;
    if (!format) format = sniff_tile_format(data);
    if (tile.level == plan.max_zoom) {
      grow_extent(extent, tile.column, tile.row);
    }
    ++stored;
    return ok();
  };

  // The next bundle's stream, opened while this one is read; its failures wait for its turn.
  std::optional<Result<TpkEntryStream>> following;
  for (size_t i = 0; i < plan.bundles.size(); ++i) {
    const V2Bundle& bundle = plan.bundles[i];
    if (job.cancelled()) return cancel_failure();
    ++examined;
    auto info = stat_tpk_entry(archive, bundle.name);
    if (!info) return fail(std::move(info).error());
    const double from = static_cast<double>(examined - 1) / static_cast<double>(listed) * kTpkReadShare;
    const double to = static_cast<double>(examined) / static_cast<double>(listed) * kTpkReadShare;
    BundleSteps steps(job, stage, from, to, info->size);
    Status read;
    if (info->stored) {
      read = read_stored(archive, bundle, spare, steps, store);
    } else {
      Result<TpkEntryStream> stream =
          following ? std::move(*following)
                    : open_tpk_entry_stream(archive, bundle.name, kNoEntryLimit, kStreamChunksAhead);
      following.reset();
      // Only streams that read the file themselves may run beside each other.
      if (stream && stream->direct() && i + 1 < plan.bundles.size() &&
          tpk_entry_streams_directly(archive, plan.bundles[i + 1].name)) {
        following.emplace(open_tpk_entry_stream(archive, plan.bundles[i + 1].name, kNoEntryLimit, kStreamChunksAhead));
      }
      read = read_streamed(std::move(stream), bundle, steps, store);
    }
    if (!read) return std::move(read).failure();
    job.progress(to, stage);
  }

  if (stored == 0) {
    return fail("no tiles could be read from this " + std::string(package) + " (it may be empty or corrupt).");
  }
  if (Status finished =
          finish_mbtiles(*writer, tileset_name, format.value_or("png"), plan.min_zoom, plan.max_zoom, extent);
      !finished) {
    return fail(finished.error());
  }
  return stored;
}

}  // namespace quillet
