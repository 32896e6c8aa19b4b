#include "tpk/tpk_convert.hpp"

#include <algorithm>
#include <optional>

#include "base/text.hpp"
#include "tpk/bundle.hpp"
#include "tpk/bundle_steps.hpp"
#include "tpk/conf_cdi.hpp"
#include "tpk/mbtiles_writer.hpp"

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
  const std::string cdi = conf_name->substr(0, conf_name->size() - kConfXmlName.size()) + "conf.cdi";
  auto text = read_tpk_entry(archive, cdi, kMaxConfXmlBytes);
  if (!text) return std::nullopt;
  return parse_conf_cdi_extent(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
}

}  // namespace

Result<PackageCheck> check_package(TpkArchive& archive, std::string_view package) {
  std::optional<V2Cache> cache;
  std::vector<std::string> bundles;
  const auto root_json = package == kTpkxPackage ? find_root_json(archive.entry_names()) : std::nullopt;
  if (root_json) {
    auto text = read_tpk_entry(archive, *root_json, kMaxConfXmlBytes);
    if (!text) return fail(std::move(text).error());
    auto parsed =
        parse_root_json(utf8_lossy(std::string_view(reinterpret_cast<const char*>(text->data()), text->size())));
    if (!parsed) return fail(std::move(parsed).error());
    bundles = list_bundles_under(archive.entry_names(), bundles_folder(*root_json, parsed->bundles_path));
    cache = std::move(*parsed);
  } else {
    if (package == kTpkxPackage && !find_conf_xml(archive)) {
      return fail("no root.json or conf.xml found inside this .tpkx.");
    }
    auto config = read_tpk_config(archive);
    if (!config) return fail(std::move(config).error());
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
  return PackageCheck{std::nullopt, std::move(*plan), root_json ? cache->full_extent : conf_cdi_extent(archive)};
}

namespace {

Result<uint64_t> convert_package(const std::filesystem::path& input, const std::filesystem::path& output,
                                 const JobContext& job, std::string_view package, std::string_view stage) {
  auto archive = open_tpk(input);
  if (!archive) return fail(std::move(archive).error());
  auto described = check_package(*archive, package);
  if (!described) return fail(std::move(described).error());
  const std::string tileset = file_stem_text(input).value_or(std::string(kFallbackTilesetName));
  if (!described->classic) return write_v2_tiles(*archive, described->v2, output, job, stage, package, tileset);
  const LevelRange* range = &*described->classic;

  const std::vector<std::string> bundles = list_bundles(*archive);
  if (bundles.empty()) return fail("this .tpk contains no tile bundles.");

  auto writer = create_mbtiles(output);
  if (!writer) return fail(std::move(writer).error());

  const uint64_t listed = bundles.size();
  const uint32_t top_level = range->max_level;
  uint64_t examined = 0;
  uint64_t stored = 0;
  std::optional<std::string_view> format;
  std::optional<TileExtent> extent;
  Bytes spare;

  const TileVisitor store = [&](const BundleTile& tile) -> Status {
    if (Status put = put_tile(*writer, tile.level, tile.column, tile.row, tile.data); !put) return put;
    if (!format) format = sniff_tile_format(tile.data);
    if (tile.level == top_level) {
      grow_extent(extent, tile.column, tile.row);
    }
    ++stored;
    return ok();
  };

  for (const std::string& name : bundles) {
    if (job.cancelled()) return cancel_failure();
    ++examined;
    const auto address = parse_bundle_path(name);
    if (!address) continue;
    {
      // One bundle is held at a time; its buffer's capacity (at most the largest bundle so far)
      // is kept for the next one.
      auto index = read_tpk_entry(*archive, index_entry_name(name), kMaxIndexBytes);
      if (!index) return fail(std::move(index).error());
      // A second core reads the bundle and sums it while its first tiles go into the database;
      // a checksum mismatch still fails the run before anything is committed.
      auto bundle = fill_tpk_entry(*archive, name, std::move(spare));
      if (!bundle) return fail(std::move(bundle).error());
      const double from = static_cast<double>(examined - 1) / static_cast<double>(listed) * kTpkReadShare;
      const double to = static_cast<double>(examined) / static_cast<double>(listed) * kTpkReadShare;
      BundleSteps steps(job, stage, from, to, bundle->data().size());
      uint64_t passed = 0;  // tiles usually lie in slot order, so their bytes tell how far the walk is
      Status walked = read_bundle_tiles(
          *address, *index, bundle->data(),
          [&](const BundleTile& tile) {
            passed += kTileLengthBytes + tile.data.size();
            if (Status step = steps.at(passed); !step) return step;
            return store(tile);
          },
          [&](uint64_t end) { return bundle->reach(end); });
      Status verified = bundle->finish();
      if (!verified) return fail(verified.error());
      if (!walked) return std::move(walked).failure();
      spare = bundle->release();
    }
    job.progress(static_cast<double>(examined) / static_cast<double>(listed) * kTpkReadShare, stage);
  }

  if (stored == 0) return fail("no tiles could be read from this .tpk (it may be empty or corrupt).");
  if (Status finished =
          finish_mbtiles(*writer, tileset, format.value_or("png"), range->min_level, range->max_level, extent);
      !finished) {
    return fail(finished.error());
  }
  return stored;
}

}  // namespace

Result<uint64_t> convert_tpk_to_mbtiles(const std::filesystem::path& input, const std::filesystem::path& output,
                                        const JobContext& job) {
  return convert_package(input, output, job, kTpkPackage, kTpkReadStage);
}

Result<uint64_t> convert_tpkx_to_mbtiles(const std::filesystem::path& input, const std::filesystem::path& output,
                                         const JobContext& job) {
  return convert_package(input, output, job, kTpkxPackage, kTpkxReadStage);
}

}  // namespace quillet
