/*
 * Converts a tile package into a PMTiles archive in one pass. read_package_tiles pushes each tile
 * through ArchiveSink into the archive writer; the metadata rows follow once the reading has
 * succeeded, and finish() then closes the archive. ReadingShare and the writer's progress callback
 * split one progress scale between the two phases.
 */
#include "tpk/package_pmtiles.hpp"

#include <cerrno>
#include <optional>
#include <utility>

#include "base/error_text.hpp"
#include "base/text.hpp"
#include "tpk/archive_file.hpp"

namespace quillet {
namespace {

// The reading's share of the work; the rest is the writer copying contents into place.
constexpr double kReadingShare = 0.85;

// Squeezes the reading's 0 to 1 into the first 85 hundredths: half read reports 0.5 * 0.85 =
// 0.425. It keeps a reference, so `whole` must outlive it.
class ReadingShare final : public ReadProgress {
 public:
  explicit ReadingShare(const ReadProgress& whole) : m_whole(whole) {}
  void progress(double fraction, std::string_view stage) const override {
    m_whole.progress(fraction * kReadingShare, stage);
  }
  bool cancelled() const override { return m_whole.cancelled(); }

 private:
  const ReadProgress& m_whole;
};

class ArchiveSink final : public TileSink {
 public:
  explicit ArchiveSink(pmtiles::ArchiveWriter& writer) : m_writer(writer) {}
  Status put(uint32_t zoom, uint32_t column, uint32_t row, std::span<const uint8_t> data) override {
    return m_writer.add_tile(pmtiles::TileCoord{zoom, column, row}, data);
  }
  // Stored bundles' tiles are read from the package again rather than spilled.
  Status put_stored(uint32_t zoom, uint32_t column, uint32_t row, std::span<const uint8_t> data,
                    uint64_t file_offset) override {
    return m_writer.add_tile_from(pmtiles::TileCoord{zoom, column, row}, data, file_offset);
  }

 private:
  pmtiles::ArchiveWriter& m_writer;
};

}  // namespace

Result<pmtiles::ConvertSummary> convert_package_to_pmtiles(const std::filesystem::path& input, std::string_view package,
                                                           const std::filesystem::path& output,
                                                           const ReadProgress& progress,
                                                           const PackageArchiveOptions& options,
                                                           const BundleLimits& limits) {
  const std::string_view stage = read_stage(package);
  // The package opened again for the tiles the writer reads back; its checksums were checked by
  // the reading.
  std::optional<ArchiveFile> again;
  // Opens the package on the first read-back only, then keeps it open for later ones. `again` is
  // declared before the writer because the writer holds this lambda, which captures it by
  // reference.
  const auto read_source = [&](uint64_t at, std::span<uint8_t> out) -> Status {
    if (!again) {
      auto opened = ArchiveFile::open(input);
      if (!opened) return std::move(opened).failure();
      again.emplace(std::move(*opened));
    }
    if (!again->read_at(out.data(), out.size(), at)) {
      return fail("reading " + curly_quoted(display_name(input)) + ": " + error_text(errno != 0 ? errno : EIO));
    }
    return ok();
  };
  const std::string_view closing = options.closing_stage.empty() ? stage : std::string_view(options.closing_stage);
  // The closing phase fills what the reading left: half done reports 0.85 + 0.15 * 0.5 = 0.925.
  pmtiles::ArchiveWriter writer(pmtiles::WriterOptions{
      input, output, options.zoom, options.warning,
      [&](double done) { progress.progress(kReadingShare + (1 - kReadingShare) * done, closing); },
      [&] { return progress.cancelled(); }, read_source});
  if (auto created = writer.create(output); !created) return std::move(created).failure();
  ArchiveSink sink(writer);
  auto tiles = read_package_tiles(input, package, sink, ReadingShare(progress), limits);
  if (!tiles) return std::move(tiles).failure();
  // The rows the scratch database would have held, in its order: the archive's metadata.
  pmtiles::TilesetRows rows;
  for (auto& [name, value] : package_metadata_rows(*tiles)) {
    // These two rows are copied out before the move below empties the name and value.
    if (name == "format") rows.format_row = value;
    if (name == "bounds") rows.bounds_row = value;
    rows.metadata.emplace_back(std::move(name), std::move(value));
  }
  progress.progress(kReadingShare, closing);
  auto summary = writer.finish(std::move(rows));
  // A cancel can surface as an ordinary writer failure, so it is asked for first and reported as a
  // cancel.
  if (!summary && progress.cancelled()) return cancel_failure();
  if (!summary) return std::move(summary).failure();
  progress.progress(1, closing);
  return summary;
}

}  // namespace quillet
