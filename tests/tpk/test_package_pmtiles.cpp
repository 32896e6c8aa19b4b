// A tile package straight into PMTiles against the way it went before (the package into a
// scratch MBTiles file, that file through the packer): the same archive, byte for byte, for the
// real samples and for generated packages that dedup, replace, skip, mix formats and inflate
// bundles side by side; and the reading's progress and cancel.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "pmtiles/convert.hpp"
#include "pmtiles/inspect.hpp"
#include "tpk/package_pmtiles.hpp"
#include "tpk/tpk_convert.hpp"
#include "tpk_fixtures.hpp"

namespace quillet {
namespace {

namespace fs = std::filesystem;
using testing::ConfOptions;
using testing::JobRun;
using testing::jpeg_tile;
using testing::make_bundle;
using testing::make_v2_bundle;
using testing::png_tile;
using testing::RootJsonOptions;
using testing::TempDir;
using testing::ZipEntry;

const fs::path kTpkData = QUILLET_TPK_TEST_DATA;
const fs::path kTpkxData = QUILLET_TPKX_TEST_DATA;
const std::string kCache = "v101/Layers/_alllayers/";

struct Made {
  std::string bytes;
  std::vector<std::string> warnings;
  std::string refusal;  // the reading's failure, when the package is refused
};

std::string package_of(const fs::path& input) { return input.extension() == ".tpkx" ? ".tpkx" : ".tpk"; }

// The archive as it was made before: a scratch MBTiles file, then the packer.
Made through_mbtiles(const fs::path& input, const fs::path& dir, const pmtiles::ZoomFilter& zoom) {
  JobRun run;
  const fs::path scratch = dir / "scratch.mbtiles";
  auto stored = package_of(input) == ".tpkx" ? convert_tpkx_to_mbtiles(input, scratch, run.job)
                                             : convert_tpk_to_mbtiles(input, scratch, run.job);
  Made made;
  if (!stored) {
    made.refusal = stored.error();
    return made;
  }
  pmtiles::ConvertHooks hooks;
  hooks.warning = [&](const std::string& text) { made.warnings.push_back(text); };
  auto packed = pmtiles::convert_mbtiles(scratch, dir / "packed.pmtiles", dir / "packed.tmp", hooks, zoom);
  EXPECT_TRUE(packed) << packed.error();
  made.bytes = testing::read_file(dir / "packed.pmtiles");
  return made;
}

Made straight(const fs::path& input, const fs::path& dir, const pmtiles::ZoomFilter& zoom) {
  JobRun run;
  Made made;
  PackageArchiveOptions options;
  options.zoom = zoom;
  options.warning = [&](const std::string& text) { made.warnings.push_back(text); };
  auto summary =
      convert_package_to_pmtiles(input, package_of(input), dir / "straight.pmtiles", JobRange(run.job), options);
  EXPECT_FALSE(fs::exists(dir / "straight.pmtiles.spill"));
  if (!summary) {
    made.refusal = summary.error();
    return made;
  }
  made.bytes = testing::read_file(dir / "straight.pmtiles");
  const auto fractions = run.sink.fractions();
  EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
  EXPECT_DOUBLE_EQ(fractions.empty() ? 0.0 : fractions.back(), 1.0);
  return made;
}

void expect_same_archive(const fs::path& input, const pmtiles::ZoomFilter& zoom = {}) {
  SCOPED_TRACE(input.filename().string() + " zoom " + std::to_string(zoom.min.value_or(0)) + "-" +
               std::to_string(zoom.max.value_or(99)));
  TempDir dir;
  const Made before = through_mbtiles(input, dir.path(), zoom);
  const Made now = straight(input, dir.path(), zoom);
  // A package the reading refuses is refused alike, before any archive.
  EXPECT_EQ(before.refusal, now.refusal);
  if (!before.refusal.empty()) return;
  ASSERT_FALSE(now.bytes.empty());
  EXPECT_TRUE(before.bytes == now.bytes) << "archives differ: " << before.bytes.size() << " and " << now.bytes.size()
                                         << " bytes";
  EXPECT_EQ(before.warnings, now.warnings);
  auto source = pmtiles::file_source(dir / "straight.pmtiles");
  ASSERT_TRUE(source) << source.error();
  auto verified = pmtiles::verify_archive(*source);
  EXPECT_TRUE(verified) << verified.error();
}

TEST(PackagePmtiles, every_sample_package_gives_the_archive_it_gave_through_mbtiles) {
  std::vector<fs::path> samples;
  for (const fs::path& folder : {kTpkData, kTpkxData}) {
    for (const auto& entry : fs::directory_iterator(folder)) {
      const auto ext = entry.path().extension();
      if (ext == ".tpk" || ext == ".tpkx") samples.push_back(entry.path());
    }
  }
  std::sort(samples.begin(), samples.end());
  ASSERT_GE(samples.size(), 8u);
  for (const fs::path& sample : samples) expect_same_archive(sample);
  // A zoom filter changes the header's zooms and bounds and the metadata's.
  expect_same_archive(kTpkxData / "esri_usa_z0-5.tpkx", {2, 4});
  expect_same_archive(kTpkData / "states_filled_v1_z0-4.tpk", {std::nullopt, 2});
  expect_same_archive(kTpkData / "ecoregions_v1_png_z0-3.tpk", {3, std::nullopt});
}

std::vector<ZipEntry> classic(uint32_t lo, uint32_t hi) {
  return {{"esriinfo/iteminfo.xml", "<ESRI_ItemInformation/>"},
          {"v101/Layers/conf.xml", testing::conf_xml(ConfOptions{.levels = testing::web_levels(lo, hi)}), true}};
}

std::vector<ZipEntry> tpkx(std::vector<ZipEntry> bundles, const std::string& format = "PNG") {
  RootJsonOptions options;
  options.lods = testing::web_lods(9, 9);
  options.format = format;
  std::vector<ZipEntry> entries = {{"root.json", testing::root_json(options)}, {"iteminfo.json", "{}"}};
  entries.insert(entries.end(), bundles.begin(), bundles.end());
  return entries;
}

// Six V2 bundles of a few hundred tiles, some repeated within and across bundles.
std::vector<ZipEntry> v2_bundles(bool deflate, bool jpeg_first) {
  std::vector<ZipEntry> bundles;
  const char* blocks[] = {"R0000C0000", "R0000C0080", "R0080C0000", "R0080C0080", "R0100C0000", "R0100C0080"};
  for (uint8_t b = 0; b < 6; ++b) {
    std::vector<testing::SlotTile> tiles;
    for (uint32_t slot = 0; slot < 300; ++slot) {
      const auto marker = static_cast<uint8_t>(slot % 5 == 0 ? 1 : b * 37 + slot);
      const size_t size = slot % 5 == 0 ? 900 : 1500 + slot * 7 + b;
      tiles.push_back({slot * 3, b == 0 && jpeg_first ? jpeg_tile(marker, size) : png_tile(marker, size)});
    }
    bundles.push_back({std::string("tile/L09/") + blocks[b] + ".bundle", make_v2_bundle(tiles), deflate});
  }
  return bundles;
}

TEST(PackagePmtiles, generated_packages_give_the_archive_they_gave_through_mbtiles) {
  TempDir dir;
  struct Case {
    const char* name;
    std::vector<ZipEntry> entries;
    pmtiles::ZoomFilter zoom;  // a second run keeps only these levels
  };
  std::vector<Case> cases;
  {
    // Classic bundles, stored and deflated; a repeated tile content; one block under two
    // spellings, so that the later one replaces a tile; an empty tile, which is left out.
    auto entries = classic(0, 3);
    testing::add_bundle(entries, kCache + "L00/", "R0000C0000", make_bundle({{0, png_tile(1)}}));
    testing::add_bundle(entries, kCache + "L01/", "R0000C0000",
                        make_bundle({{0, png_tile(2)}, {1, png_tile(2)}, {129, png_tile(3)}}), true);
    testing::add_bundle(entries, kCache + "L02/", "R0000C0000", make_bundle({{1, png_tile(4)}, {258, png_tile(5)}}));
    testing::add_bundle(entries, kCache + "L02/", "r0000c0000", make_bundle({{258, png_tile(6)}, {2, ""}}));
    testing::add_bundle(entries, kCache + "L03/", "R0000C0000", make_bundle({{3, png_tile(2)}, {700, png_tile(7)}}));
    cases.push_back({"classic.tpk", entries, {1, 2}});
  }
  {
    // Mixed formats: the most common one names the archive, with a warning.
    auto entries = classic(1, 1);
    testing::add_bundle(entries, kCache + "L01/", "R0000C0000",
                        make_bundle({{0, jpeg_tile(1)}, {1, png_tile(2)}, {128, png_tile(3)}}));
    cases.push_back({"mixed.tpk", entries, {1, 1}});
  }
  cases.push_back({"deflated.tpkx", tpkx(v2_bundles(true, true), "MIXED"), {9, 9}});
  cases.push_back({"stored.tpkx", tpkx(v2_bundles(false, false)), {std::nullopt, 9}});
  {
    // Two bundles at one place: read one by one, the later one's tiles replace the earlier's.
    auto bundles = v2_bundles(true, false);
    bundles.push_back({"tile/L09/r0000c0000.bundle", make_v2_bundle({{3, png_tile(200)}, {4, png_tile(201)}}), true});
    cases.push_back({"replaced.tpkx", tpkx(bundles), {9, std::nullopt}});
  }
  for (const Case& c : cases) {
    testing::write_zip(dir / c.name, c.entries);
    expect_same_archive(dir / c.name);
    expect_same_archive(dir / c.name, c.zoom);
  }
}

TEST(PackagePmtiles, a_cancel_stops_at_the_next_tile_and_leaves_no_spill_file) {
  TempDir dir;
  testing::write_zip(dir / "p.tpkx", tpkx(v2_bundles(false, false)));
  JobRun whole;
  ASSERT_TRUE(convert_package_to_pmtiles(dir / "p.tpkx", ".tpkx", dir / "whole.pmtiles", JobRange(whole.job)));
  const std::size_t events = whole.sink.events().size();
  ASSERT_GT(events, 3u);
  // The last two events come after the last check: the directories built, and the end.
  for (std::size_t at : {std::size_t{1}, events / 2, events - 3}) {
    JobRun during;
    during.cancel_after(at);
    auto stopped = convert_package_to_pmtiles(dir / "p.tpkx", ".tpkx", dir / "stopped.pmtiles", JobRange(during.job));
    ASSERT_FALSE(stopped) << at;
    EXPECT_EQ(stopped.code(), FailureCode::kCancelled) << at;
    EXPECT_FALSE(fs::exists(dir / "stopped.pmtiles.spill")) << at;
  }
}

TEST(PackagePmtiles, a_filter_that_keeps_no_level_names_the_package_and_its_levels) {
  TempDir dir;
  testing::write_zip(dir / "p.tpkx", tpkx(v2_bundles(false, false)));
  JobRun run;
  PackageArchiveOptions options;
  options.zoom = {12, 14};
  auto refused = convert_package_to_pmtiles(dir / "p.tpkx", ".tpkx", dir / "out.pmtiles", JobRange(run.job), options);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "\u201cp.tpkx\u201d holds zoom 9; nothing in 12\u201314");
}

}  // namespace
}  // namespace quillet
