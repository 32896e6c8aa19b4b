// The V2 half of the tile package conversion: bundles read whole when stored, as one forward
// stream when deflated.
#include <algorithm>
#include <future>
#include <system_error>

#include "base/text.hpp"
#include "tpk/bundle_v2.hpp"
#include "tpk/mbtiles_writer.hpp"
#include "tpk/tpk_convert.hpp"

namespace quillet {
namespace {

constexpr uint8_t kPngSignatureHead[] = {0x89, 'P', 'N', 'G'};

class StreamSource final : public ForwardSource {
 public:
  explicit StreamSource(TpkEntryStream& stream) : m_stream(stream) {}
  uint64_t size() const override { return m_stream.size(); }
  Status read(std::span<uint8_t> out) override { return m_stream.read(out); }
  Status skip(uint64_t count) override { return m_stream.skip(count); }

 private:
  TpkEntryStream& m_stream;
};

Status read_stored(TpkArchive& archive, const V2Bundle& bundle, Bytes& spare, const TileVisitor& store) {
  auto entry = read_tpk_entry_unchecked(archive, bundle.name, std::move(spare));
  if (!entry) return fail(std::move(entry).error());
  // As for classic bundles: the checksum runs on a second core while the tiles go into the
  // database, and a mismatch still fails the run before anything is committed.
  std::future<Status> checked;
  if (entry->crc) {
    try {
      checked = std::async(std::launch::async, [&] { return verify_tpk_entry(bundle.name, *entry); });
    } catch (const std::system_error&) {
      // No thread to spare: the check runs after the walk instead.
    }
  }
  Status walked = read_v2_bundle_tiles(bundle.address, entry->data, bundle.name, store);
  Status verified = checked.valid() ? checked.get() : verify_tpk_entry(bundle.name, *entry);
  spare = std::move(entry->data);
  if (!verified) return verified;
  return walked;
}

Status read_streamed(TpkArchive& archive, const V2Bundle& bundle, const TileVisitor& store) {
  auto stream = open_tpk_entry_stream(archive, bundle.name);
  if (!stream) return fail(std::move(stream).error());
  StreamSource source(*stream);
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

  for (const V2Bundle& bundle : plan.bundles) {
    if (job.cancelled()) return cancel_failure();
    ++examined;
    auto info = stat_tpk_entry(archive, bundle.name);
    if (!info) return fail(std::move(info).error());
    Status read = info->stored ? read_stored(archive, bundle, spare, store) : read_streamed(archive, bundle, store);
    if (!read) return fail(read.error());
    job.progress(static_cast<double>(examined) / static_cast<double>(listed) * kTpkReadShare, stage);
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
