/*
 * Builds small packages in a temporary folder, runs convert_tpk_to_mbtiles on them and reads the
 * database back through SqliteProbe. A package is a list of zip entries: conf.xml from package(),
 * then bundles from add_bundle, converted in archive order. A slot counts down a column of 128
 * rows before moving to the next, so slot 129 is column 1, row 1, while stored rows count from the
 * bottom. A JobRun supplies the job, records its progress events and can cancel after a given
 * number of them. The last test runs the package check without converting.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "lib/convert_state.hpp"
#include "lib/progress.hpp"
#include "mbtiles/mbtiles_writer.hpp"
#include "mbtiles/sqlite_probe.hpp"
#include "support/file_names.hpp"
#include "support/recording_sink.hpp"
#include "tpk/bundle.hpp"
#include "tpk/package_check.hpp"
#include "tpk/tpk_convert.hpp"
#include "tpk_fixtures.hpp"

namespace quillet {
namespace {

using testing::add_bundle;
using testing::conf_xml;
using testing::ConfOptions;
using testing::jpeg_tile;
using testing::make_bundle;
using testing::png_tile;
using testing::SqliteProbe;
using testing::TempDir;
using testing::TileRow;
using testing::web_levels;
using testing::ZipEntry;

const std::filesystem::path kData = QUILLET_TPK_TEST_DATA;
// Bundles count only under this folder; the cases about missing bundles put theirs elsewhere.
const std::string kCache = "v101/Layers/_alllayers/";

using test::RecordingSink;
using Report = test::SeenEvent;

using testing::JobRun;

// A package without bundles, enough for the checks on conf.xml; tests append bundles to the
// returned list.
std::vector<ZipEntry> package(const ConfOptions& options) {
  return {{"esriinfo/iteminfo.xml", "<ESRI_ItemInformation/>"}, {"v101/Layers/conf.xml", conf_xml(options), true}};
}

// Follows slots through to stored rows. At level 2, slot 258 = 2 * 128 + 2 is column 2, row 2,
// stored as row 2^2 - 1 - 2 = 1. At level 1, slot 129 is column 1, row 1, stored as row 0. Slot 1
// of level 0 would be row 1 of a level that has a single row, so it is dropped.
TEST(TpkConvert, converts_a_multi_level_package_with_flipped_rows_and_replaced_duplicates) {
  TempDir dir;
  auto entries = package(ConfOptions{.levels = web_levels(0, 2)});
  add_bundle(entries, kCache + "L00/", "R0000C0000", make_bundle({{0, png_tile(1)}, {1, png_tile(99)}}));
  add_bundle(entries, kCache + "L01/", "R0000C0000", make_bundle({{0, png_tile(2)}, {129, png_tile(3)}}), true);
  add_bundle(entries, kCache + "L02/", "R0000C0000", make_bundle({{1, png_tile(4)}, {258, png_tile(5)}}));
  // Same block under another spelling: read after the first, so its tile replaces column 2 row 2.
  add_bundle(entries, kCache + "l2/", "r0000c0000", make_bundle({{258, jpeg_tile(6)}}));
  testing::write_zip(dir / "Harbor.2024.tpk", entries);

  JobRun run;
  auto stored = convert_tpk_to_mbtiles(dir / "Harbor.2024.tpk", dir / "out.mbtiles", run.job);
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(*stored, 6u);  // slot 1 of level 0 lies outside it; the duplicate counts twice
  SqliteProbe probe(dir / "out.mbtiles");
  EXPECT_EQ(probe.tiles(), (std::vector<TileRow>{{0, 0, 0, png_tile(1)},
                                                 {1, 0, 1, png_tile(2)},
                                                 {1, 1, 0, png_tile(3)},
                                                 {2, 0, 2, png_tile(4)},
                                                 {2, 2, 1, jpeg_tile(6)}}));
  // The bounds cover the tiles of the highest declared level. Columns 0 to 2 of 4 reach from -180
  // to 3 / 4 * 360 - 180 = 90, and rows 1 to 2 leave out the top and bottom row, cutting the
  // latitude at 66.51. The format stays png although a JPEG replaced one tile, because the first
  // stored tile was a PNG.
  EXPECT_EQ(probe.metadata(), (std::vector<std::pair<std::string, std::string>>{
                                  {"name", "Harbor.2024"},
                                  {"format", "png"},
                                  {"type", "overlay"},
                                  {"version", "1.2"},
                                  {"minzoom", "0"},
                                  {"maxzoom", "2"},
                                  {"bounds", "-180.000000,-66.513260,90.000000,66.513260"},
                              }));
  ASSERT_EQ(run.sink.events().size(), 4u);
  for (const Report& r : run.sink.events()) {
    EXPECT_EQ(r.event, kProgressEvent);
    EXPECT_EQ(r.stage, "Reading Esri tiles (.tpk)");
  }
  // Four bundles are listed, so finishing one is a quarter of the work.
  EXPECT_DOUBLE_EQ(run.sink.events()[0].fraction, 0.25);
  EXPECT_EQ(run.sink.events()[3].fraction, 1.0);
}

// The bundle of L05 comes first in the archive, so its JPEG sets the format although level 1 is
// lower. Minzoom and maxzoom still come from conf.xml, which declares 1 to 3, and the tile at
// level 5 doesn't widen them.
TEST(TpkConvert, first_stored_tile_decides_the_format_and_undeclared_levels_are_kept) {
  TempDir dir;
  auto entries = package(ConfOptions{.levels = web_levels(1, 3)});
  add_bundle(entries, kCache + "L05/", "R0000C0000", make_bundle({{30, jpeg_tile(1)}}));
  add_bundle(entries, kCache + "L01/", "R0000C0000", make_bundle({{0, png_tile(2)}}));
  testing::write_zip(dir / "Harbor.tpk", entries);

  JobRun run;
  auto stored = convert_tpk_to_mbtiles(dir / "Harbor.tpk", dir / "out.mbtiles", run.job);
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(*stored, 2u);
  SqliteProbe probe(dir / "out.mbtiles");
  EXPECT_EQ(probe.tiles(), (std::vector<TileRow>{{1, 0, 1, png_tile(2)}, {5, 0, 1, jpeg_tile(1)}}));
  EXPECT_EQ(probe.meta("name"), "Harbor");
  EXPECT_EQ(probe.meta("format"), "jpg");
  EXPECT_EQ(probe.meta("minzoom"), "1");
  EXPECT_EQ(probe.meta("maxzoom"), "3");
  // The extent is taken from the declared maximum and not from the highest level that has tiles,
  // so level 5 is no help and the whole world is written.
  EXPECT_EQ(probe.meta("bounds"), "-180,-85.05112878,180,85.05112878");  // nothing at level 3
}

// A skipped name gives no event of its own but still counts in the total, so the fraction goes
// from 2/10 straight to 4/10 and the last bundle ends on exactly 1.
TEST(TpkConvert, reports_progress_per_listed_entry_and_skips_unplaceable_names) {
  TempDir dir;
  auto entries = package(ConfOptions{.levels = web_levels(4, 4)});
  for (int i = 0; i < 10; ++i) {
    const bool unplaceable = i == 2 || i == 5;
    const std::string file = unplaceable ? "Rbad" + std::to_string(i) : "R0000C000" + std::to_string(i);
    if (unplaceable) {
      // This text is no bundle and has no index beside it, so opening the entry would fail the
      // run.
      entries.push_back({kCache + "L04/" + file + ".bundle", "never read"});
    } else {
      add_bundle(entries, kCache + "L04/", file, make_bundle({{0, png_tile(static_cast<uint8_t>(i))}}));
    }
  }
  testing::write_zip(dir / "p.tpk", entries);
  JobRun run;
  auto stored = convert_tpk_to_mbtiles(dir / "p.tpk", dir / "out.mbtiles", run.job);
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(*stored, 8u);
  const double expected[] = {1, 2, 4, 5, 7, 8, 9, 10};
  ASSERT_EQ(run.sink.events().size(), 8u);
  for (size_t i = 0; i < 8; ++i) EXPECT_DOUBLE_EQ(run.sink.events()[i].fraction, expected[i] / 10) << i;
  EXPECT_EQ(run.sink.events().back().fraction, 1.0);
}

TEST(TpkConvert, cancellation_is_checked_before_every_bundle) {
  TempDir dir;
  auto entries = package(ConfOptions{.levels = web_levels(3, 3)});
  for (int i = 0; i < 3; ++i) {
    add_bundle(entries, kCache + "L03/", "R0000C000" + std::to_string(i), make_bundle({{0, png_tile(1)}}));
  }
  // Read only if the run went on after the cancel: its index is missing.
  entries.push_back({kCache + "L03/R0000C0009.bundle", make_bundle({{0, png_tile(1)}}).bundle});
  testing::write_zip(dir / "p.tpk", entries);

  JobRun during;
  // The cancel arrives with the third event. The run has to notice it before opening the fourth
  // bundle, whose missing index would give a different error.
  during.cancel_after(3);
  auto stopped = convert_tpk_to_mbtiles(dir / "p.tpk", dir / "out.mbtiles", during.job);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "cancelled");
  EXPECT_EQ(during.sink.events().size(), 3u);

  JobRun before;
  before.state.request_cancel("job-1");
  // A second request, for another job, must not displace the first.
  before.state.request_cancel("other");
  auto at_once = convert_tpk_to_mbtiles(dir / "p.tpk", dir / "out.mbtiles", before.job);
  ASSERT_FALSE(at_once);
  EXPECT_EQ(at_once.error(), "cancelled");
  EXPECT_TRUE(before.sink.events().empty());

  JobRun other;
  // Ids are compared whole: job-10 begins with job-1 but isn't this job, so the run carries on
  // until it meets the bundle without an index.
  other.state.request_cancel("job-10");
  auto unaffected = convert_tpk_to_mbtiles(dir / "p.tpk", dir / "out.mbtiles", other.job);
  ASSERT_FALSE(unaffected);
  EXPECT_EQ(unaffected.error(), "missing entry in .tpk: " + kCache + "L03/R0000C0009.bundlx");
}

// The package has a single bundle, so more than one event means that progress is also reported
// inside a bundle. Both storage orders must give the same rows.
TEST(TpkConvert, progress_moves_and_a_cancel_is_honoured_within_a_large_bundle) {
  constexpr size_t kTileBytes = 3 * 1024 * 1024;
  struct Case {
    const char* name;
    std::vector<uint32_t> slots;  // in the order their tiles are stored
  };
  // Tiles are walked in slot order; stored the other way round, each waits for the bytes read last.
  const Case cases[] = {{"stored in slot order", {0, 1, 2}}, {"stored in reverse slot order", {2, 1, 0}}};
  for (const Case& c : cases) {
    std::vector<testing::SlotTile> tiles;
    std::vector<TileRow> expected;
    for (uint32_t slot : c.slots) tiles.push_back({slot, png_tile(static_cast<uint8_t>(slot + 1), kTileBytes)});
    for (uint32_t slot : {2u, 1u, 0u}) {
      // Slot 2 is row 2, stored as 3 - 2 = 1, so going through the slots downwards lists the
      // stored rows upwards.
      expected.push_back({2, 0, 3 - slot, png_tile(static_cast<uint8_t>(slot + 1), kTileBytes)});  // TMS rows, in order
    }
    TempDir dir;
    auto entries = package(ConfOptions{.levels = web_levels(2, 2)});
    add_bundle(entries, kCache + "L02/", "R0000C0000", make_bundle(tiles));
    testing::write_zip(dir / "p.tpk", entries);

    JobRun whole;
    auto stored = convert_tpk_to_mbtiles(dir / "p.tpk", dir / "out.mbtiles", whole.job);
    ASSERT_TRUE(stored) << c.name << ": " << stored.error();
    EXPECT_EQ(SqliteProbe(dir / "out.mbtiles").tiles(), expected) << c.name;
    const std::vector<double> fractions = whole.sink.fractions();
    ASSERT_GT(fractions.size(), 1u) << c.name;
    EXPECT_GT(fractions.front(), 0.0) << c.name;
    EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end())) << c.name;
    // The value 1.0 is kept for the end: the event before the last must still be below it.
    EXPECT_LT(fractions[fractions.size() - 2], 1.0) << c.name;
    EXPECT_DOUBLE_EQ(fractions.back(), 1.0) << c.name;

    JobRun during;
    during.cancel_after(1);
    auto stopped = convert_tpk_to_mbtiles(dir / "p.tpk", dir / "stopped.mbtiles", during.job);
    ASSERT_FALSE(stopped) << c.name;
    EXPECT_EQ(stopped.code(), FailureCode::kCancelled) << c.name;
    EXPECT_EQ(stopped.error(), "cancelled") << c.name;
    // One event, with a fraction below 1.0, means the run stopped partway through its only bundle.
    ASSERT_EQ(during.sink.fractions().size(), 1u) << c.name;
    EXPECT_LT(during.sink.fractions().front(), 1.0) << c.name;
  }
}

// The budget caps a single tile, not the bundle: 4.5 MiB passes under a budget of 64 KiB, while
// one tile of 65537 bytes, a single byte too many, is refused by name, size and position.
TEST(TpkConvert, a_deflated_bundle_many_times_the_tile_budget_is_read_in_pieces) {
  constexpr uint64_t kBudget = 64 * 1024;
  struct Case {
    const char* what;
    bool deflate;
    size_t large_tile;  // 0: none
    std::string message;
  };
  const std::string bundle_name = kCache + "L07/R0000C0000.bundle";
  const Case cases[] = {
      {"deflated", true, 0, ""},
      {"stored", false, 0, ""},
      {"a tile over the budget", true, kBudget + 1,
       "reading " + bundle_name + ": a tile of 65537 bytes at byte 60 is more than the 65536 bytes a tile may have"},
  };
  for (const Case& c : cases) {
    // 96 tiles of 48 KiB, 4.5 MiB in all, stored in reverse slot order.
    std::vector<testing::SlotTile> tiles;
    std::vector<TileRow> expected;
    // It goes in first, so its position is byte 60, as the message says. Slot 100 is not used by
    // the 96 regular tiles.
    if (c.large_tile > 0) tiles.push_back({100, png_tile(200, c.large_tile)});
    // The counter is tested before it is lowered, so the body sees 95 down to 0 and the unsigned
    // value doesn't wrap inside it.
    for (uint32_t slot = 96; slot-- > 0;) tiles.push_back({slot, png_tile(static_cast<uint8_t>(slot), 48 * 1024)});
    for (uint32_t slot = 96; slot-- > 0;)
      expected.push_back({7, 0, 127 - slot, png_tile(static_cast<uint8_t>(slot), 48 * 1024)});
    TempDir dir;
    auto entries = package(ConfOptions{.levels = web_levels(7, 7)});
    add_bundle(entries, kCache + "L07/", "R0000C0000", make_bundle(tiles), c.deflate);
    testing::write_zip(dir / "p.tpk", entries);

    JobRun run;
    BundleWalkUse use;
    auto stored = convert_tpk_to_mbtiles(dir / "p.tpk", dir / "out.mbtiles", run.job, BundleLimits{kBudget, &use});
    if (!c.message.empty()) {
      ASSERT_FALSE(stored) << c.what;
      EXPECT_EQ(stored.error(), c.message) << c.what;
      continue;
    }
    ASSERT_TRUE(stored) << c.what << ": " << stored.error();
    EXPECT_EQ(*stored, 96u) << c.what;
    EXPECT_EQ(SqliteProbe(dir / "out.mbtiles").tiles(), expected) << c.what;
    // One tile and its length at a time, never the bundle.
    EXPECT_GE(use.most_held, 48u * 1024 + 4) << c.what;
    // The upper limit is two budgets with a 4-byte length each, 2 * 65540 = 131080 bytes, a small
    // part of the 4.5 MiB in the bundle.
    EXPECT_LE(use.most_held, 2 * (kBudget + 4)) << c.what;
  }
}

// The only tile is done within the first bytes, so later events come from reading on, not from
// storing tiles. A loop that looked for a cancel just between tiles would run through the whole
// tail.
TEST(TpkConvert, a_cancel_is_honoured_in_the_bytes_after_the_last_tile) {
  // One small tile, then 32 MiB that no slot points at but the checksum still covers.
  auto pair = make_bundle({{0, png_tile(1)}});
  pair.bundle.append(32 * 1024 * 1024, '\0');
  TempDir dir;
  auto entries = package(ConfOptions{.levels = web_levels(2, 2)});
  add_bundle(entries, kCache + "L02/", "R0000C0000", pair, true);
  testing::write_zip(dir / "p.tpk", entries);

  JobRun whole;
  auto stored = convert_tpk_to_mbtiles(dir / "p.tpk", dir / "out.mbtiles", whole.job);
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(*stored, 1u);
  EXPECT_GT(whole.sink.fractions().size(), 2u);  // progress moved through the tail

  JobRun during;
  during.cancel_after(1);
  auto stopped = convert_tpk_to_mbtiles(dir / "p.tpk", dir / "stopped.mbtiles", during.job);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "cancelled");
  ASSERT_EQ(during.sink.fractions().size(), 1u);
  EXPECT_LT(during.sink.fractions().front(), 1.0);
}

// The checks on conf.xml and on the list of bundles come before the output is opened, so a file
// already there survives them. Later failures can leave it changed, and those cases make no claim
// about its content.
TEST(TpkConvert, refusals_leave_the_output_path_untouched_until_tiles_are_written) {
  TempDir dir;
  const auto good_conf = ConfOptions{.levels = web_levels(0, 1)};
  const auto one_bundle = make_bundle({{0, png_tile(1)}});
  struct Case {
    const char* what;
    std::vector<ZipEntry> entries;
    std::string message;
    bool output_untouched;
  };
  std::vector<Case> cases;
  // This package has no bundles either, so the message also shows that conf.xml is judged before
  // bundles are looked for.
  cases.push_back({"failed check", package(ConfOptions{.wkid = "4326", .levels = web_levels(0, 1)}),
                   "this .tpk isn't in Web Mercator (spatial reference WKID 4326). Quillet tiles are Web Mercator; "
                   "re-project the cache in ArcGIS Pro first.",
                   true});
  cases.push_back({"no conf.xml", {{"v101/Layers/conf.cdi", "x"}}, "no conf.xml found inside this .tpk.", true});
  cases.push_back({"conf.xml with entities",
                   {{"v101/Layers/conf.xml", "<!DOCTYPE a [<!ENTITY x 'y'>]><a>&x;</a>"}},
                   "conf.xml parse error: document type declarations are not allowed",
                   true});
  {
    auto entries = package(good_conf);
    entries.push_back({"v101/Layers/L00/R0000C0000.bundle", one_bundle.bundle});
    cases.push_back({"no bundles", entries, "this .tpk contains no tile bundles.", true});
  }
  {
    auto entries = package(good_conf);
    entries.push_back({kCache + "L00/R0000C0000.bundle", one_bundle.bundle});
    cases.push_back({"missing index", entries, "missing entry in .tpk: " + kCache + "L00/R0000C0000.bundlx", false});
  }
  {
    auto entries = package(good_conf);
    add_bundle(entries, kCache + "L00/", "R0000C0000", make_bundle({{5, png_tile(1)}}));  // outside level 0
    // The tile in one_bundle would fit level 0. The extra suffix in the name is what keeps it from
    // being placed.
    add_bundle(entries, kCache + "L00/", "R0000C0000.BUNDLE", one_bundle);
    cases.push_back({"no tiles inside the levels", entries,
                     "no tiles could be read from this .tpk (it may be empty or corrupt).", false});
  }
  {
    // A stored bundle with one byte changed after packing: its checksum no longer matches.
    auto entries = package(good_conf);
    auto damaged = make_bundle({{0, png_tile(1, 4000)}});
    add_bundle(entries, kCache + "L00/", "R0000C0000", damaged);
    testing::write_zip(dir / "crc.tpk", entries);
    std::string zip = testing::read_file(dir / "crc.tpk");
    // The tile's bytes begin at 64, after the first 60 bytes and a 4-byte length. The search works
    // because the bundle is stored uncompressed. A change 100 bytes further on hits tile data, so
    // offsets and lengths still hold and the checksum alone can object.
    const size_t at = zip.find(damaged.bundle.substr(64, 200));
    zip[at + 100] ^= 0x55;
    cases.push_back({"bundle checksum", {}, "reading " + kCache + "L00/R0000C0000.bundle: CRC error", false});
    testing::write_file(dir / "crc-damaged.tpk", zip);
  }
  for (const Case& c : cases) {
    // An empty list selects the archive damaged above, which write_zip can't build from entries.
    if (c.entries.empty()) {
      testing::write_file(dir / "p.tpk", testing::read_file(dir / "crc-damaged.tpk"));
    } else {
      testing::write_zip(dir / "p.tpk", c.entries);
    }
    // Written anew for each case, because an earlier one that got as far as writing may have
    // replaced it.
    testing::write_file(dir / "out.mbtiles", "sentinel");
    JobRun run;
    auto stored = convert_tpk_to_mbtiles(dir / "p.tpk", dir / "out.mbtiles", run.job);
    ASSERT_FALSE(stored) << c.what;
    EXPECT_EQ(stored.error(), c.message) << c.what;
    if (c.output_untouched) {
      EXPECT_EQ(testing::read_file(dir / "out.mbtiles"), "sentinel") << c.what;
    }
  }

  JobRun run;
  auto missing = convert_tpk_to_mbtiles(dir / "absent.tpk", dir / "out.mbtiles", run.job);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("can't open ")) << missing.error();
}

// The name is the file name without its last extension. To std::filesystem a name whose only dot
// comes first has no extension, so .tpk stays .tpk. A name that can't be turned into text becomes
// tiles.
TEST(TpkConvert, tileset_name_falls_back_when_the_file_name_is_not_text) {
  TempDir dir;
  auto entries = package(ConfOptions{.levels = web_levels(0, 0)});
  add_bundle(entries, kCache + "L00/", "R0000C0000", make_bundle({{0, png_tile(1)}}));
  struct Case {
    std::filesystem::path file;
    std::string name;
  };
  std::vector<Case> cases = {{".tpk", ".tpk"}, {"Harbor", "Harbor"}};
#ifndef _WIN32
  // Wine keeps files under POSIX names in UTF-8, where a lone surrogate cannot be written.
  cases.push_back({test::not_text_name(".tpk"), "tiles"});
#endif
  for (const Case& c : cases) {
    testing::write_zip(dir.path() / c.file, entries);
    JobRun run;
    auto stored = convert_tpk_to_mbtiles(dir.path() / c.file, dir / "out.mbtiles", run.job);
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ(SqliteProbe(dir / "out.mbtiles").meta("name"), c.name);
  }
}

// The packages from elsewhere, with the layouts generated ones lack.
struct RealPackage {
  const char* file;
  std::optional<LevelRange> range;  // nothing: refused
  // Compared with both the returned count and the rows in the database, which agree only when no
  // tile replaces another.
  uint64_t tiles;
  const char* format;
  std::string refusal;
};

const RealPackage kRealPackages[] = {
    {"states_filled_v1_z0-4.tpk", LevelRange{0, 4}, 24, "png", ""},
    {"ecoregions_v1_png_z0-3.tpk", LevelRange{0, 3}, 4, "png", ""},
    {"alt_root_name_z0-1.tpk", LevelRange{0, 1}, 2, "png", ""},
    {"geotools_v1_jpeg_nested_root.tpk", LevelRange{0, 2}, 20, "jpg", ""},
    {"geotools_v1_gbk_folder_name.tpk", LevelRange{0, 0}, 1, "png", ""},
    {"nonstandard_levelids_z2-4.tpk", std::nullopt, 0, "",
     "this .tpk uses a non-standard tiling scheme (level 0 resolution doesn't match the standard web map scale). "
     "Re-export as .tpkx from ArcGIS Pro."},
};

// The packages share one output path, so the exact row count also shows that no tiles are left
// over from the package before.
TEST(TpkConvert, real_packages_inspect_and_convert) {
  TempDir dir;
  for (const RealPackage& p : kRealPackages) {
    const auto input = kData / p.file;
    const auto checked = check_package_file(input, kTpkPackage);

    JobRun run;
    auto stored = convert_tpk_to_mbtiles(input, dir / "out.mbtiles", run.job);
    if (!p.range) {
      // Inspection and conversion refuse with the same text.
      ASSERT_FALSE(checked) << p.file;
      EXPECT_EQ(checked.error(), p.refusal);
      ASSERT_FALSE(stored) << p.file;
      EXPECT_EQ(stored.error(), p.refusal);
      continue;
    }
    ASSERT_TRUE(checked) << p.file << ": " << checked.error();
    EXPECT_EQ(*checked, *p.range) << p.file;

    ASSERT_TRUE(stored) << p.file << ": " << stored.error();
    EXPECT_EQ(*stored, p.tiles) << p.file;
    SqliteProbe probe(dir / "out.mbtiles");
    const auto rows = probe.tiles();
    EXPECT_EQ(rows.size(), p.tiles) << p.file;
    for (const TileRow& row : rows) {
      EXPECT_LE(row.zoom, p.range->max_level) << p.file;
      EXPECT_LT(row.tms_row, int64_t{1} << row.zoom) << p.file;
      // The format is found from the bytes of each row, so the metadata is held against all the
      // tiles and not just the first.
      EXPECT_EQ(sniff_tile_format(std::span(reinterpret_cast<const uint8_t*>(row.data.data()), row.data.size())),
                std::string_view(p.format))
          << p.file;
    }
    EXPECT_EQ(probe.meta("format"), p.format) << p.file;
    EXPECT_EQ(probe.meta("minzoom"), std::to_string(p.range->min_level)) << p.file;
    EXPECT_EQ(probe.meta("maxzoom"), std::to_string(p.range->max_level)) << p.file;
    EXPECT_EQ(probe.meta("name"), std::filesystem::path(p.file).stem().string()) << p.file;
    // The whole-world text is what a highest level without tiles would give, so each accepted
    // package must have some there.
    EXPECT_NE(probe.meta("bounds"), "-180,-85.05112878,180,85.05112878") << p.file;
  }
}

TEST(TpkConvert, real_package_bounds_follow_the_tiles_of_the_highest_level) {
  TempDir dir;
  JobRun run;
  auto stored = convert_tpk_to_mbtiles(kData / "states_filled_v1_z0-4.tpk", dir / "out.mbtiles", run.job);
  ASSERT_TRUE(stored) << stored.error();
  SqliteProbe probe(dir / "out.mbtiles");
  int64_t min_col = INT64_MAX, max_col = 0, min_tms = INT64_MAX, max_tms = 0;
  for (const TileRow& row : probe.tiles()) {
    if (row.zoom != 4) continue;
    min_col = std::min(min_col, row.column);
    max_col = std::max(max_col, row.column);
    min_tms = std::min(min_tms, row.tms_row);
    max_tms = std::max(max_tms, row.tms_row);
  }
  // Level 4 has 16 rows, so stored row r is row 15 - r from the top. The flip swaps the ends: the
  // largest stored row gives the upper edge and the smallest the lower.
  const TileExtent extent{static_cast<uint32_t>(min_col), static_cast<uint32_t>(15 - max_tms),
                          static_cast<uint32_t>(max_col), static_cast<uint32_t>(15 - min_tms)};
  EXPECT_EQ(probe.meta("bounds"), bounds_text(4, extent));
}

// The package check must refuse with the conversion's texts. The tile width case has no bundles
// either, so here too conf.xml is judged first.
TEST(TpkInspect, package_check_refusals) {
  TempDir dir;
  struct Case {
    const char* what;
    std::optional<std::vector<ZipEntry>> entries;  // nothing: not a zip
    std::string message;
  };
  auto no_bundles = package(ConfOptions{.levels = web_levels(0, 1)});
  no_bundles.push_back({"v101/Layers/other/L00/R0000C0000.bundle", "x"});
  const Case cases[] = {
      {"no conf.xml", std::vector<ZipEntry>{{"a.txt", "x"}}, "no conf.xml found inside this .tpk."},
      {"empty archive", std::vector<ZipEntry>{}, "no conf.xml found inside this .tpk."},
      {"no bundles", no_bundles, "this .tpk contains no tile bundles."},
      {"tile width", package(ConfOptions{.tile_cols = "512", .levels = web_levels(0, 1)}),
       "this .tpk uses 512px tiles; only standard 256px caches are supported."},
      {"not a zip", std::nullopt, "\u201Cp.tpk\u201D isn't a readable .tpk (zip): "},
  };
  for (const Case& c : cases) {
    if (c.entries) {
      testing::write_zip(dir / "p.tpk", *c.entries);
    } else {
      // The text starts with the letters of a zip signature but has no archive structure behind
      // them, unlike the empty archive, which opens and merely lacks conf.xml.
      testing::write_file(dir / "p.tpk", "PK but not really");
    }
    const auto checked = check_package_file(dir / "p.tpk", kTpkPackage);
    ASSERT_FALSE(checked) << c.what;
    // Compared by prefix, since the expected text for the unreadable zip stops at the colon and
    // leaves the reason open.
    EXPECT_TRUE(checked.error().starts_with(c.message)) << c.what << ": " << checked.error();
  }
}

}  // namespace
}  // namespace quillet
