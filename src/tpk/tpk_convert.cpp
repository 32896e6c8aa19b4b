/*
 * Takes a tile package from its ZIP file to an MBTiles database. check_package finds out which of
 * two cache layouts the package has and refuses what cannot be used; read_package_tiles runs that
 * check and feeds the tiles to a TileSink, so reading does not depend on where they go. Classic
 * bundles are walked here one after another, while V2 caches are handed to read_v2_tiles.
 * convert_package supplies the sink that writes MBTiles and adds the metadata after the last tile.
 */
#include "tpk/tpk_convert.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "base/text.hpp"
#include "mbtiles/mbtiles_writer.hpp"
#include "tpk/bundle.hpp"
#include "tpk/bundle_steps.hpp"
#include "tpk/conf_cdi.hpp"

namespace quillet {
namespace {

constexpr std::string_view kFallbackTilesetName = "tiles";
constexpr std::string_view kConfXmlName = "conf.xml";

}  // namespace

Result<TpkConfig> read_tpk_config(TpkArchive& archive) {
  const auto conf_name = find_conf_xml(archive);
  if (!conf_name) return fail("no conf.xml found inside this .tpk.");
  auto conf = read_tpk_entry(archive, *conf_name, kMaxConfXmlBytes);
  if (!conf) return fail(std::move(conf).error());
  // parse_conf_xml hands its text to the parser as UTF-8, so the raw bytes go through utf8_lossy
  // first.
  const std::string text = utf8_lossy(std::string_view(reinterpret_cast<const char*>(conf->data()), conf->size()));
  return parse_conf_xml(text);
}

Result<LevelRange> check_tpk_archive(TpkArchive& archive) {
  auto config = read_tpk_config(archive);
  if (!config) return fail(std::move(config).error());
  return check_tpk_config(*config);
}

namespace {

// conf.cdi beside conf.xml, read only for its extent: a package without one, or with one that
// does not read, has no extent and is otherwise the same.
std::optional<std::array<double, 4>> conf_cdi_extent(TpkArchive& archive) {
  const auto conf_name = find_conf_xml(archive);
  if (!conf_name || conf_name->size() < kConfXmlName.size()) return std::nullopt;
  // Swaps the file name and keeps the folder: "layers/conf.xml" loses its last 8 characters and
  // becomes "layers/conf.cdi". Cutting by length also works when the stored name is spelled
  // "Conf.xml".
  const std::string cdi = conf_name->substr(0, conf_name->size() - kConfXmlName.size()) + "conf.cdi";
  auto text = read_tpk_entry(archive, cdi, kMaxConfXmlBytes);
  if (!text) return std::nullopt;
  return parse_conf_cdi_extent(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
}

}  // namespace

// A classic cache comes back with its level range set and an empty V2 plan, any other with no
// range and a filled plan; callers tell the two apart by whether `classic` is set. A classic
// package without bundles still passes here and is refused in read_package_tiles.
Result<PackageCheck> check_package(TpkArchive& archive, std::string_view package) {
  std::optional<V2Cache> cache;
  std::vector<std::string> bundles;
  // root.json is looked for only in a .tpkx. One that lacks it falls back to conf.xml below, like
  // a .tpk.
  const auto root_json = package == kTpkxPackage ? find_root_json(archive.entry_names()) : std::nullopt;
  if (root_json) {
    auto text = read_tpk_entry(archive, *root_json, kMaxConfXmlBytes);
    if (!text) return fail(std::move(text).error());
    auto parsed =
        parse_root_json(utf8_lossy(std::string_view(reinterpret_cast<const char*>(text->data()), text->size())));
    if (!parsed) return fail(std::move(parsed).error());
    bundles = list_bundles_under(archive.entry_names(), bundles_folder(*root_json, parsed->bundles_path));
    // The move comes last because the line before still needs bundles_path.
    cache = std::move(*parsed);
  } else {
    if (package == kTpkxPackage && !find_conf_xml(archive)) {
      return fail("no root.json or conf.xml found inside this .tpkx.");
    }
    auto config = read_tpk_config(archive);
    if (!config) return fail(std::move(config).error());
    // V2 caches must branch off before check_tpk_config, which refuses every storage format but
    // the classic one. Their own checks are in plan_v2_cache.
    if (!is_compact_v2(config->storage_format)) {
      auto range = check_tpk_config(*config);
      if (!range) return fail(std::move(range).error());
      return PackageCheck{*range, {}, conf_cdi_extent(archive)};
    }
    cache = v2_cache_from_conf(*config);
    bundles = list_bundles(archive);
  }
  auto plan = plan_v2_cache(*cache, bundles, package);
  if (!plan) return fail(std::move(plan).error());
  if (plan->bundles.empty()) return fail("this " + std::string(package) + " contains no tile bundles.");
  // The extent comes from the file that described the cache: root.json when there was one,
  // otherwise the conf.cdi beside conf.xml.
  return PackageCheck{std::nullopt, std::move(*plan), root_json ? cache->full_extent : conf_cdi_extent(archive)};
}

std::string_view read_stage(std::string_view package) {
  return package == kTpkxPackage ? kTpkxReadStage : kTpkReadStage;
}

Result<PackageTiles> read_package_tiles(const std::filesystem::path& input, std::string_view package, TileSink& sink,
                                        const ReadProgress& job, const BundleLimits& limits) {
  const std::string_view stage = read_stage(package);
  auto archive = open_tpk(input);
  if (!archive) return fail(std::move(archive).error());
  auto described = check_package(*archive, package);
  if (!described) return fail(std::move(described).error());
  const std::string tileset = file_stem_text(input).value_or(std::string(kFallbackTilesetName));
  // Only a V2 plan is asked about elevation, and the refusal comes before the sink has seen a
  // tile.
  if (!described->classic && described->v2.elevation) {
    return fail("this " + std::string(package) +
                " holds LERC elevation data, not map images, so it can't become PMTiles. Convert it to COG instead.");
  }
  if (!described->classic) return read_v2_tiles(*archive, described->v2, sink, job, stage, package, tileset);
  const LevelRange* range = &*described->classic;

  const std::vector<std::string> bundles = list_bundles(*archive);
  if (bundles.empty()) return fail("this .tpk contains no tile bundles.");

  const uint64_t listed = bundles.size();
  const uint32_t top_level = range->max_level;
  uint64_t examined = 0;
  uint64_t stored = 0;
  std::optional<std::string_view> format;
  std::optional<TileExtent> extent;

  // Where the bundle being read lies in the package file, when it is stored there as it is.
  std::optional<uint64_t> bundle_at;
  // Called for each tile of each classic bundle. When the bundle lies uncompressed in the package,
  // the sink also learns the tile's place in the package file: a bundle at 1000000 with a tile at
  // 60 gives 1000060. A failed put ends the walk, and that tile is not counted.
  const TileVisitor store = [&](const BundleTile& tile) -> Status {
    Status put = bundle_at ? sink.put_stored(tile.level, tile.column, tile.row, tile.data, *bundle_at + tile.at)
                           : sink.put(tile.level, tile.column, tile.row, tile.data);
    if (!put) return put;
    // Tile columns and rows mean something only at one zoom, so the extent grows from the deepest
    // declared level alone, the same max_zoom that bounds_text is later given with it.
    if (tile.level == top_level) {
      grow_extent(extent, tile.column, tile.row);
    }
    ++stored;
    return ok();
  };

  for (const std::string& name : bundles) {
    if (job.cancelled()) return cancel_failure();
    // Counted before the name is parsed, so that entries skipped as no bundle still take their
    // share of the progress.
    ++examined;
    const auto address = parse_bundle_path(name);
    if (!address) continue;
    {
      // The index is read first, since the walk needs it to find tiles in the stream. A bundle
      // whose index is missing fails the whole run.
      auto index = read_tpk_entry(*archive, index_entry_name(name), kMaxIndexBytes);
      if (!index) return fail(std::move(index).error());
      // Read once from front to back, inflated a few chunks ahead on a second core: what is held
      // is the index, those chunks and the tile being stored, however large the bundle.
      auto stream = open_tpk_entry_stream(*archive, name, kMaxBundleBytes);
      if (!stream) return fail(std::move(stream).error());
      // Set anew for each bundle, and empty for a compressed one; `store` sees the change because
      // it captures by reference.
      bundle_at = stream->file_offset();
      // Each bundle gets an equal share of the progress whatever its size: the third of four runs
      // from 0.5 to 0.75.
      const double from = static_cast<double>(examined - 1) / static_cast<double>(listed);
      const double to = static_cast<double>(examined) / static_cast<double>(listed);
      // Progress and cancels follow the bytes read, gaps between tiles included.
      BundleSteps steps(job, stage, from, to, stream->size());
      SteppedStream bytes(*stream, steps);
      // Tiles come in the order of their offsets; the format is the first slot's, as in slot order.
      std::optional<std::pair<uint32_t, std::string_view>> first_slot;
      BundleWalkUse use;
      Status walked = stream_bundle_tiles(
          *address, *index, bytes, utf8_lossy(name),
          [&](const BundleTile& tile) -> Status {
            if (job.cancelled()) return cancel_failure();
            // Slots run down the rows of one column before the next column starts. With a side of
            // 128, a tile 2 columns and 5 rows into the bundle has slot 2 * 128 + 5 = 261.
            const uint32_t slot = (tile.column - address->col0) * kBundleSide + (tile.row - address->row0);
            // Sniffs a tile only when its slot is lower than the lowest so far, and no longer once
            // an earlier bundle has settled the format.
            if (!format && (!first_slot || slot < first_slot->first))
              first_slot.emplace(slot, sniff_tile_format(tile.data));
            return store(tile);
          },
          limits.max_tile_bytes, &use);
      if (!walked) return std::move(walked).failure();
      // A checksum mismatch fails the run before anything is committed.
      if (Status rest = bytes.skip_rest(); !rest) return std::move(rest).failure();
      if (Status verified = stream->finish(); !verified) return fail(verified.error());
      // Taken over only after the bundle has passed its checksum. The first bundle with tiles
      // decides for the whole package.
      if (!format && first_slot) format = first_slot->second;
      if (limits.use != nullptr) limits.use->most_held = std::max(limits.use->most_held, use.most_held);
    }
    job.progress(static_cast<double>(examined) / static_cast<double>(listed), stage);
  }

  if (stored == 0) return fail("no tiles could be read from this .tpk (it may be empty or corrupt).");
  // The zoom range is the one conf.xml declares, not the one found among the tiles.
  return PackageTiles{stored, tileset, std::string(format.value_or("png")), range->min_level, range->max_level, extent};
}

namespace {

// The scratch database is made when the first tile comes, so that a package refused before
// any tile is read leaves no file behind.
class MbtilesSink final : public TileSink {
 public:
  explicit MbtilesSink(const std::filesystem::path& path) : m_path(path) {}
  Status put(uint32_t zoom, uint32_t column, uint32_t row, std::span<const uint8_t> data) override {
    // Later tiles reuse the writer made by the first. A failure to create the database is reported
    // as the failure of that tile.
    if (!m_writer) {
      auto writer = create_mbtiles(m_path);
      if (!writer) return std::move(writer).failure();
      m_writer.emplace(std::move(*writer));
    }
    return put_tile(*m_writer, zoom, column, row, data);
  }
  // Empty until the first put has made the writer.
  std::optional<MbtilesWriter>& writer() { return m_writer; }

 private:
  std::filesystem::path m_path;
  std::optional<MbtilesWriter> m_writer;
};

Result<uint64_t> convert_package(const std::filesystem::path& input, const std::filesystem::path& output,
                                 const ReadProgress& job, std::string_view package, const BundleLimits& limits) {
  MbtilesSink sink(output);
  auto tiles = read_package_tiles(input, package, sink, job, limits);
  if (!tiles) return std::move(tiles).failure();
  // Needs the writer that the first tile made. For a classic package read_package_tiles has
  // already failed if no tile was stored.
  if (Status finished =
          finish_mbtiles(*sink.writer(), tiles->name, tiles->format, tiles->min_zoom, tiles->max_zoom, tiles->extent);
      !finished) {
    return fail(finished.error());
  }
  return tiles->stored;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> package_metadata_rows(const PackageTiles& tiles) {
  return {
      {"name", tiles.name},
      {"format", tiles.format},
      {"type", "overlay"},
      {"version", "1.2"},
      {"minzoom", std::to_string(tiles.min_zoom)},
      {"maxzoom", std::to_string(tiles.max_zoom)},
      {"bounds", bounds_text(tiles.max_zoom, tiles.extent)},
  };
}

Result<uint64_t> convert_tpk_to_mbtiles(const std::filesystem::path& input, const std::filesystem::path& output,
                                        const ReadProgress& progress, const BundleLimits& limits) {
  return convert_package(input, output, progress, kTpkPackage, limits);
}

Result<uint64_t> convert_tpkx_to_mbtiles(const std::filesystem::path& input, const std::filesystem::path& output,
                                         const ReadProgress& progress, const BundleLimits& limits) {
  return convert_package(input, output, progress, kTpkxPackage, limits);
}

Result<uint64_t> convert_tpk_to_mbtiles(const std::filesystem::path& input, const std::filesystem::path& output,
                                        const JobContext& job, const BundleLimits& limits) {
  // Wrapping the job in a JobRange selects the ReadProgress overload above; the temporary lives
  // until that call returns.
  return convert_tpk_to_mbtiles(input, output, JobRange(job), limits);
}

Result<uint64_t> convert_tpkx_to_mbtiles(const std::filesystem::path& input, const std::filesystem::path& output,
                                         const JobContext& job, const BundleLimits& limits) {
  return convert_tpkx_to_mbtiles(input, output, JobRange(job), limits);
}

}  // namespace quillet
