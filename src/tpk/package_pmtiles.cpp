#include "tpk/package_pmtiles.hpp"

#include <utility>

namespace quillet {
namespace {

// The reading's share of the work; the rest is the writer copying contents into place.
constexpr double kReadingShare = 0.85;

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
  const std::string_view closing = options.closing_stage.empty() ? stage : std::string_view(options.closing_stage);
  pmtiles::ArchiveWriter writer(pmtiles::WriterOptions{
      input, output, options.zoom, options.warning,
      [&](double done) { progress.progress(kReadingShare + (1 - kReadingShare) * done, closing); },
      [&] { return progress.cancelled(); }});
  if (auto created = writer.create(output); !created) return std::move(created).failure();
  ArchiveSink sink(writer);
  auto tiles = read_package_tiles(input, package, sink, ReadingShare(progress), limits);
  if (!tiles) return std::move(tiles).failure();
  // The rows the scratch database would have held, in its order: the archive's metadata.
  pmtiles::TilesetRows rows;
  for (auto& [name, value] : package_metadata_rows(*tiles)) {
    if (name == "format") rows.format_row = value;
    if (name == "bounds") rows.bounds_row = value;
    rows.metadata.emplace_back(std::move(name), std::move(value));
  }
  progress.progress(kReadingShare, closing);
  auto summary = writer.finish(std::move(rows));
  if (!summary && progress.cancelled()) return cancel_failure();
  if (!summary) return std::move(summary).failure();
  progress.progress(1, closing);
  return summary;
}

}  // namespace quillet
