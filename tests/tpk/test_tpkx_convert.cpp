// Compact cache V2 packages (.tpkx, and .tpk whose conf.xml declares V2 storage) converted
// to MBTiles and inspected: the real samples tile for tile, and generated edge cases.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "lib/convert_state.hpp"
#include "lib/progress.hpp"
#include "mbtiles/sqlite_probe.hpp"
#include "pmtiles/convert.hpp"
#include "support/recording_sink.hpp"
#include "tpk/package_check.hpp"
#include "tpk/tpk_archive.hpp"
#include "tpk/tpk_convert.hpp"
#include "tpk_fixtures.hpp"

namespace quillet {
namespace {

using testing::jpeg_tile;
using testing::make_v2_bundle;
using testing::png_tile;
using testing::root_json;
using testing::RootJsonOptions;
using testing::SqliteProbe;
using testing::TempDir;
using testing::web_lods;
using testing::ZipEntry;

const std::filesystem::path kTpkxData = QUILLET_TPKX_TEST_DATA;

using test::RecordingSink;
using Report = test::SeenEvent;

using testing::JobRun;

using testing::TileKey;
using Tiles = std::map<TileKey, std::string>;

// Keys the tiles by zoom, column and row from the north, the order used by the expected maps.
// MBTiles counts rows from the south, so the row is flipped: at zoom 3, tms_row 7 becomes 8 - 1 -
// 7 = 0 and tms_row 6 becomes 1. Two rows with the same key would collapse into one, which is why
// callers also compare the map's size or the stored count.
Tiles tiles_in(const std::filesystem::path& mbtiles) {
  Tiles tiles;
  for (const auto& row : SqliteProbe(mbtiles).tiles()) {
    tiles[{row.zoom, row.column, (int64_t{1} << row.zoom) - 1 - row.tms_row}] = row.data;
  }
  return tiles;
}

// The expected tiles come from add_v2_index_tiles over entries read by the archive library, not
// from the reader under test, so a mistake in that reader can't hide by appearing on both sides.
TEST(TpkxConvert, real_packages_keep_every_tile_byte_for_byte) {
  struct Case {
    const char* file;
    std::string bundle_prefix;
    size_t tiles;
    uint32_t max_zoom;
    const char* format;
  };
  // The prefixes end in "L0", so the next character of an entry name is the last digit of its
  // level folder.
  const Case cases[] = {
      {"esri_usa_z0-5.tpkx", "tile/L0", 144, 5, "png"},
      {"geotools_confxml_v2_jpeg.tpkx", "sample_v2/Layers/_alllayers/L0", 21, 2, "jpg"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    JobRun run;
    auto stored = convert_tpkx_to_mbtiles(kTpkxData / c.file, dir / "out.mbtiles", run.job);
    ASSERT_TRUE(stored) << c.file << ": " << stored.error();
    EXPECT_EQ(*stored, c.tiles) << c.file;

    Tiles expected;
    for (const auto& [name, data] : testing::read_zip_entries(kTpkxData / c.file)) {
      if (!name.starts_with(c.bundle_prefix) || !name.ends_with(".bundle")) continue;
      // Takes the zoom from one digit: in "tile/L05/..." the character after "tile/L0" is '5',
      // giving 5. This holds for levels 0 to 9 and needs the folder number to equal the web zoom,
      // so a sample with deeper or shifted levels would need another way to find it.
      testing::add_v2_index_tiles(data, name[c.bundle_prefix.size()] - '0', expected);
    }
    Tiles got = tiles_in(dir / "out.mbtiles");
    // Together with the contains() check below, equal sizes show that no tile was added, moved or
    // merged with another.
    ASSERT_EQ(got.size(), c.tiles) << c.file;
    size_t repaired = 0;
    for (auto& [key, data] : got) {
      // This has to come before expected[key], because operator[] would insert an empty tile for a
      // missing key and hide the real mistake.
      ASSERT_TRUE(expected.contains(key)) << c.file;
      // The only change allowed: the four signature bytes some PNG tiles lack.
      if (data.size() == expected[key].size() + 4 && data.starts_with("\x89PNG")) {
        // Strips the restored bytes so that the rest can be compared exactly. This changes `got`,
        // so the tiles in it no longer show what the database holds.
        data.erase(0, 4);
        ++repaired;
      }
      EXPECT_EQ(data, expected[key]) << c.file << " z" << std::get<0>(key);
    }
    // Reads the database again because the loop above cut the restored signature bytes out of
    // `got`. Here the full signature must be present, including on the repaired tiles.
    for (const auto& [key, data] : tiles_in(dir / "out.mbtiles")) {
      if (std::string(c.format) == "png") {
        EXPECT_TRUE(data.starts_with("\x89PNG\r\n\x1a\n")) << c.file << " z" << std::get<0>(key);
      } else {
        EXPECT_TRUE(data.starts_with("\xFF\xD8\xFF")) << c.file;
      }
    }
    // The sample's two smallest levels are the ones stored without the head of the signature.
    EXPECT_EQ(repaired, std::string(c.file).starts_with("esri") ? 2u : 0u) << c.file;

    SqliteProbe probe(dir / "out.mbtiles");
    EXPECT_EQ(probe.meta("format"), c.format) << c.file;
    EXPECT_EQ(probe.meta("minzoom"), "0") << c.file;
    EXPECT_EQ(probe.meta("maxzoom"), std::to_string(c.max_zoom)) << c.file;
    EXPECT_EQ(probe.meta("name"), std::filesystem::path(c.file).stem().string()) << c.file;
    // Guards the back() calls below, which are undefined on an empty list.
    ASSERT_FALSE(run.sink.events().empty());
    EXPECT_EQ(run.sink.events().back().stage, "Reading Esri tile package (.tpkx)");
    EXPECT_DOUBLE_EQ(run.sink.events().back().fraction, 1.0);
  }
}

TEST(TpkxInspect, real_packages_check_to_the_levels_they_hold) {
  const std::vector<std::tuple<const char*, uint32_t>> cases = {{"esri_usa_z0-5.tpkx", 5},
                                                                {"geotools_confxml_v2_jpeg.tpkx", 2}};
  for (const auto& [file, max_zoom] : cases) {
    const auto checked = check_package_file(kTpkxData / file, kTpkxPackage);
    ASSERT_TRUE(checked) << file << ": " << checked.error();
    EXPECT_EQ(*checked, (LevelRange{0, max_zoom})) << file;
  }
}

// Puts the description entries ahead of the bundles. The bundles keep the order given, which the
// tests on progress and on the first failing bundle build on.
std::vector<ZipEntry> tpkx(const RootJsonOptions& options, std::vector<ZipEntry> bundles) {
  std::vector<ZipEntry> entries = {{"root.json", root_json(options)}, {"iteminfo.json", "{}"}};
  entries.insert(entries.end(), bundles.begin(), bundles.end());
  return entries;
}

// With a shift, the level numbers and the web zooms differ: levels(0, 1, 4) declares levels 0 and
// 1 with the resolutions of zooms 4 and 5, so tiles under L00 are expected at zoom 4.
RootJsonOptions levels(uint32_t lo, uint32_t hi, uint32_t shift = 0) {
  RootJsonOptions options;
  options.lods = web_lods(lo, hi, shift);
  return options;
}

// A PNG tile stored without the first four bytes of its signature, as some packages do.
std::string headless_png(uint8_t marker) {
  // The explicit length 12 is needed because the text contains zero bytes, at the first of which a
  // plain C string would end. It covers four signature bytes, the four-byte chunk length and
  // "IHDR"; 20 marker bytes follow, for 32 in all.
  return std::string("\r\n\x1a\n\0\0\0\x0dIHDR", 12) + std::string(20, static_cast<char>(marker));
}

TEST(TpkxConvert, generated_packages_accepted) {
  // Slots count row by row, 128 to a row, so slot 129 is row 1, column 1 of the bundle. Using the
  // diagonal alone wouldn't reveal swapped axes; the cases with slots 1 and 128 and the R0080C0100
  // case do that.
  const std::string two = make_v2_bundle({{0, png_tile(1)}, {129, png_tile(2)}});
  struct Case {
    const char* name;
    std::vector<ZipEntry> entries;
    Tiles expected;
    std::string format, min_zoom, max_zoom;
    std::string package = ".tpkx";
  };
  testing::ConfOptions v2_conf;
  v2_conf.storage_format = "esriMapCacheStorageModeCompactV2";
  v2_conf.levels = testing::web_levels(0, 1);
  // Bundle names give the first row and column in hexadecimal. R0080C0100 starts at row 128,
  // column 256, and slot 128 * 3 + 5 adds row 3, column 5, so the tile is expected at column
  // 0x105, row 0x83. The expected zooms are those that hold tiles, not those declared: the first
  // case declares levels 0 to 3 but has tiles at 3 alone.
  const std::vector<Case> cases = {
      {"stored",
       tpkx(levels(0, 3), {{"tile/L03/R0000C0000.bundle", two}}),
       {{{3, 0, 0}, png_tile(1)}, {{3, 1, 1}, png_tile(2)}},
       "png",
       "3",
       "3"},
      {"deflated",
       tpkx(levels(0, 3), {{"tile/L03/R0000C0000.bundle", two, true}}),
       {{{3, 0, 0}, png_tile(1)}, {{3, 1, 1}, png_tile(2)}},
       "png",
       "3",
       "3"},
      {"levels that start at zoom 4",
       tpkx(levels(0, 1, 4), {{"tile/L00/R0000C0000.bundle", make_v2_bundle({{0, png_tile(1)}})},
                              {"tile/L01/R0000C0000.bundle", make_v2_bundle({{1, png_tile(2)}}), true}}),
       {{{4, 0, 0}, png_tile(1)}, {{5, 1, 0}, png_tile(2)}},
       "png",
       "4",
       "5"},
      {"a bundle at R0080C0100",
       tpkx(levels(9, 9), {{"tile/L09/R0080C0100.bundle", make_v2_bundle({{128 * 3 + 5, jpeg_tile(7)}})}}),
       {{{9, 0x105, 0x83}, jpeg_tile(7)}},
       "jpg",
       "9",
       "9"},
      {"mixed formats kept per tile, signature restored",
       [] {
         // Slot 0 lacks the head of its signature, slot 1 is a JPEG and slot 128 is a whole PNG in
         // the next row. The restored tile comes first, so "png" as the package's format also
         // shows that it was recognised.
         RootJsonOptions o = levels(1, 1);
         o.format = "MIXED";
         return tpkx(o, {{"tile/L01/R0000C0000.bundle",
                          make_v2_bundle({{0, headless_png(1)}, {1, jpeg_tile(2)}, {128, png_tile(3)}})}});
       }(),
       {{{1, 0, 0}, "\x89PNG" + headless_png(1)}, {{1, 1, 0}, jpeg_tile(2)}, {{1, 0, 1}, png_tile(3)}},
       "png",
       "1",
       "1"},
      {"bundles in another folder",
       [] {
         // The bundle under "tile" is a decoy for the same zoom, column and row, with marker 9. If
         // bundles_path were ignored, that tile would turn up in place of marker 1.
         RootJsonOptions o = levels(0, 0);
         o.bundles_path = "./cache";
         return tpkx(o, {{"cache/L00/R0000C0000.bundle", make_v2_bundle({{0, png_tile(1)}})},
                         {"tile/L00/R0000C0000.bundle", make_v2_bundle({{0, png_tile(9)}})}});
       }(),
       {{{0, 0, 0}, png_tile(1)}},
       "png",
       "0",
       "0"},
      {"conf.xml layout in a .tpkx",
       {{"sample/Layers/conf.xml", testing::conf_xml(v2_conf), true},
        {"sample/Layers/_alllayers/L01/R0000C0000.bundle", two, true}},
       {{{1, 0, 0}, png_tile(1)}, {{1, 1, 1}, png_tile(2)}},
       "png",
       "1",
       "1"},
      {".tpk whose conf.xml declares V2 storage",
       {{"v101/Layers/conf.xml", testing::conf_xml(v2_conf)}, {"v101/Layers/_alllayers/L01/R0000C0000.bundle", two}},
       {{{1, 0, 0}, png_tile(1)}, {{1, 1, 1}, png_tile(2)}},
       "png",
       "1",
       "1",
       ".tpk"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const auto input = dir / ("p" + c.package);
    testing::write_zip(input, c.entries);
    JobRun run;
    auto stored = c.package == ".tpk" ? convert_tpk_to_mbtiles(input, dir / "out.mbtiles", run.job)
                                      : convert_tpkx_to_mbtiles(input, dir / "out.mbtiles", run.job);
    ASSERT_TRUE(stored) << c.name << ": " << stored.error();
    EXPECT_EQ(*stored, c.expected.size()) << c.name;
    // Compares keys and bytes at once, so a tile in the wrong place fails just as a damaged one
    // does.
    EXPECT_EQ(tiles_in(dir / "out.mbtiles"), c.expected) << c.name;
    SqliteProbe probe(dir / "out.mbtiles");
    EXPECT_EQ(probe.meta("format"), c.format) << c.name;
    EXPECT_EQ(probe.meta("minzoom"), c.min_zoom) << c.name;
    EXPECT_EQ(probe.meta("maxzoom"), c.max_zoom) << c.name;
    EXPECT_EQ(run.sink.events().back().stage,
              c.package == ".tpk" ? "Reading Esri tiles (.tpk)" : "Reading Esri tile package (.tpkx)")
        << c.name;
    // The check must report the same zoom range as the conversion wrote, since both describe the
    // same package.
    const auto checked = check_package_file(input, c.package == ".tpk" ? kTpkPackage : kTpkxPackage);
    ASSERT_TRUE(checked) << c.name << ": " << checked.error();
    EXPECT_EQ(checked->min_level, std::stoul(c.min_zoom)) << c.name;
    EXPECT_EQ(checked->max_level, std::stoul(c.max_zoom)) << c.name;
  }
}

// Replaces the checksum the archive records for `data` (local header and central directory).
void spoil_crc(const std::filesystem::path& zip, const std::string& data) {
  // A ZIP checksum covers the uncompressed content, so `data` is the plain bundle even when the
  // entry is deflated.
  const auto crc = static_cast<uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(data.data()), data.size()));
  std::string bytes = testing::read_file(zip);
  // The bytes are taken in memory order, which matches the ZIP's little-endian field on a
  // little-endian host.
  const std::string wanted(reinterpret_cast<const char*>(&crc), 4);
  // Flips the bits of the highest byte alone. A checksum of 0x12345678, stored as 78 56 34 12,
  // becomes 78 56 34 ED, so it is sure to differ from the true one.
  const std::string spoiled = std::string(reinterpret_cast<const char*>(&crc), 3) + static_cast<char>(~(crc >> 24));
  size_t found = 0;
  for (size_t at = bytes.find(wanted); at != std::string::npos; at = bytes.find(wanted, at + 4)) {
    bytes.replace(at, 4, spoiled);
    ++found;
  }
  // Exactly two matches mean that one entry has this content and that its bytes don't occur by
  // chance elsewhere. A failure here leaves the file as it was and returns from this helper, not
  // from the calling test.
  ASSERT_EQ(found, 2u);
  testing::write_file(zip, bytes);
}

TEST(TpkxConvert, generated_packages_refused) {
  const std::string one = make_v2_bundle({{0, png_tile(1)}});
  std::string past_end = one;
  // The entry claims 64 bytes starting 10 before the end, so it runs 54 bytes past it. Slot 0
  // stays valid, which lets the expected message prove that slot 1 was the one refused.
  testing::set_v2_entry(past_end, 1, past_end.size() - 10, 64);
  // Cuts into the data of the only tile while leaving the index whole, so the fault shows in slot
  // 0's range and not in the header.
  const std::string truncated = one.substr(0, one.size() - 8);
  struct Case {
    const char* name;
    std::vector<ZipEntry> entries;
    std::string message;
    bool spoil_checksum = false;
  };
  const std::string bundle = "tile/L00/R0000C0000.bundle";
  // Takes the options by value and returns the changed copy, so a case can alter one property
  // inside the table and leave the others valid.
  const auto with = [](RootJsonOptions o, auto change) {
    change(o);
    return o;
  };
  // Bundle faults appear both stored and deflated where the two could be read differently, with
  // the same message expected. Several messages stop early, such as at "(slot 0", because they are
  // compared as prefixes.
  const std::vector<Case> cases = {
      {"LERC", tpkx(with(levels(0, 0), [](auto& o) { o.format = "LERC"; }), {{bundle, one}}),
       "this .tpkx holds LERC elevation data, not map images"},
      {"512 px", tpkx(with(levels(0, 0), [](auto& o) { o.cols = o.rows = 512; }), {{bundle, one}}),
       "this .tpkx uses 512px tiles; only standard 256px caches are supported."},
      {"wrong WKID", tpkx(with(levels(0, 0), [](auto& o) { o.wkid = o.latest_wkid = 2056; }), {{bundle, one}}),
       "this .tpkx isn't in Web Mercator (spatial reference WKID 2056)."},
      {"truncated bundle, stored", tpkx(levels(0, 0), {{bundle, truncated}}),
       "reading tile/L00/R0000C0000.bundle: its index points past its end (slot 0"},
      {"truncated bundle, deflated", tpkx(levels(0, 0), {{bundle, truncated, true}}),
       "reading tile/L00/R0000C0000.bundle: its index points past its end (slot 0"},
      {"index past the end", tpkx(levels(0, 0), {{bundle, past_end, true}}),
       "reading tile/L00/R0000C0000.bundle: its index points past its end (slot 1: 64 bytes"},
      {"header only", tpkx(levels(0, 0), {{bundle, one.substr(0, 64)}}),
       "reading tile/L00/R0000C0000.bundle: it is too short (64 bytes)"},
      {"checksum, stored", tpkx(levels(0, 0), {{bundle, one}}), "reading tile/L00/R0000C0000.bundle: CRC error", true},
      {"checksum, deflated", tpkx(levels(0, 0), {{bundle, one, true}}), "reading tile/L00/R0000C0000.bundle: CRC error",
       true},
      {"no bundles", tpkx(levels(0, 0), {{"tile/L00/", ""}}), "this .tpkx contains no tile bundles."},
      {"empty bundles", tpkx(levels(0, 0), {{bundle, make_v2_bundle({})}}),
       "no tiles could be read from this .tpkx (it may be empty or corrupt)."},
      {"no description", {{"tile/L00/R0000C0000.bundle", one}}, "no root.json or conf.xml found inside this .tpkx."},
      {"root.json not JSON", {{"root.json", "{"}, {bundle, one}}, "root.json parse error: "},
  };
  for (const Case& c : cases) {
    TempDir dir;
    testing::write_zip(dir / "p.tpkx", c.entries);
    // Must run after write_zip, which records a correct checksum. It searches for the checksum of
    // `one`, so a case that sets the flag has to hold that exact bundle once.
    if (c.spoil_checksum) spoil_crc(dir / "p.tpkx", one);
    JobRun run;
    auto stored = convert_tpkx_to_mbtiles(dir / "p.tpkx", dir / "out.mbtiles", run.job);
    ASSERT_FALSE(stored) << c.name;
    // rfind with position 0 can match only at the start, so this is a prefix test; the full error
    // is printed when it fails.
    EXPECT_EQ(stored.error().rfind(c.message, 0), 0u) << c.name << ": " << stored.error();
  }
}

TEST(TpkxInspect, package_check_refusals) {
  TempDir dir;
  RootJsonOptions lerc = levels(0, 0);
  lerc.format = "LERC";
  // The bundle has no tiles, yet the check is expected to pass: it goes by the description and
  // doesn't demand a readable tile, whereas converting a LERC package is refused.
  testing::write_zip(dir / "p.tpkx", tpkx(lerc, {{"tile/L00/R0000C0000.bundle", make_v2_bundle({})}}));
  // An elevation package passes the check, marked as such: it is offered as a COG.
  const auto checked = check_package_file(dir / "p.tpkx", kTpkxPackage);
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_TRUE(checked->elevation);

  testing::write_file(dir / "q.tpkx", "not a zip");
  const auto not_zip = check_package_file(dir / "q.tpkx", kTpkxPackage);
  ASSERT_FALSE(not_zip);
  EXPECT_TRUE(not_zip.error().starts_with("\u201Cq.tpkx\u201D isn't a readable ")) << not_zip.error();
}

TEST(TpkxConvert, progress_per_bundle_and_cancellation_before_each) {
  TempDir dir;
  std::vector<ZipEntry> bundles;
  // The names are hexadecimal, so these start at rows and columns 0 and 128 and divide the 256 by
  // 256 grid of level 8 into its four bundles.
  for (const char* block : {"R0000C0000", "R0000C0080", "R0080C0000", "R0080C0080"}) {
    bundles.push_back({std::string("tile/L08/") + block + ".bundle", make_v2_bundle({{0, png_tile(1)}})});
  }
  testing::write_zip(dir / "p.tpkx", tpkx(levels(8, 8), bundles));

  JobRun whole;
  ASSERT_TRUE(convert_tpkx_to_mbtiles(dir / "p.tpkx", dir / "out.mbtiles", whole.job));
  ASSERT_EQ(whole.sink.events().size(), 4u);
  // With four bundles the reports are 0.25, 0.5, 0.75 and 1.0. The size assertion above keeps the
  // indexing in range.
  for (size_t i = 0; i < 4; ++i) EXPECT_DOUBLE_EQ(whole.sink.events()[i].fraction, (i + 1) / 4.0);

  JobRun during;
  // The cancel is requested while the second event is being sent. The third bundle must then not
  // be read, so the count stays at two out of four.
  during.cancel_after(2);
  auto stopped = convert_tpkx_to_mbtiles(dir / "p.tpkx", dir / "out.mbtiles", during.job);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "cancelled");
  EXPECT_EQ(during.sink.events().size(), 2u);
}

TEST(TpkxConvert, progress_moves_and_a_cancel_is_honoured_within_a_large_bundle) {
  // Large enough that one bundle of three such tiles must report progress partway, unlike the
  // 64-byte tiles of the other tests, where a bundle gives one event.
  constexpr size_t kTileBytes = 3 * 1024 * 1024;
  std::vector<testing::SlotTile> spread;
  Tiles spread_tiles;
  for (uint32_t slot : {0u, 1u, 2u}) {
    spread.push_back({slot, png_tile(static_cast<uint8_t>(slot + 1), kTileBytes)});
    // Slots 0 to 2 lie in the bundle's first row, so the slot number is also the column at zoom 2.
    spread_tiles[{2, slot, 0}] = spread.back().data;
  }
  // One tile after a long gap of zeros, which a deflated bundle packs into almost nothing but
  // the stream still has to pass through.
  constexpr uint64_t kGapTileAt = 20 * 1024 * 1024;
  const std::string late = png_tile(9);
  std::string gap = make_v2_bundle({});
  // Stops four bytes short so that, after the length is appended, the tile's data begins exactly
  // at kGapTileAt, the offset the index entry names.
  gap.resize(kGapTileAt - 4, '\0');
  // Writes the length as a little-endian 32-bit number with only its low byte filled. That fits
  // the default 64-byte tile and would hold up to 255; a larger one needs the other bytes as well.
  gap += std::string{static_cast<char>(late.size()), 0, 0, 0} + late;
  testing::set_v2_entry(gap, 3, kGapTileAt, static_cast<uint32_t>(late.size()));

  struct Case {
    const char* name;
    std::string bundle;
    bool deflate;
    Tiles expected;
  };
  const std::vector<Case> cases = {
      {"stored, tiles spread over it", make_v2_bundle(spread), false, spread_tiles},
      {"deflated, a tile after a long gap", gap, true, {{{2, 3, 0}, late}}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    testing::write_zip(dir / "p.tpkx", tpkx(levels(2, 2), {{"tile/L02/R0000C0000.bundle", c.bundle, c.deflate}}));

    JobRun whole;
    ASSERT_TRUE(convert_tpkx_to_mbtiles(dir / "p.tpkx", dir / "out.mbtiles", whole.job)) << c.name;
    const std::vector<double> fractions = whole.sink.fractions();
    // At least two reports are needed, both to show movement within a single bundle and to make
    // fractions[size - 2] below valid.
    ASSERT_GT(fractions.size(), 1u) << c.name;
    EXPECT_GT(fractions.front(), 0.0) << c.name;
    EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end())) << c.name;
    // Completion must be reported once, at the end, and not reached early and then repeated.
    EXPECT_LT(fractions[fractions.size() - 2], 1.0) << c.name;
    EXPECT_DOUBLE_EQ(fractions.back(), 1.0) << c.name;
    EXPECT_EQ(tiles_in(dir / "out.mbtiles"), c.expected) << c.name;

    JobRun during;
    during.cancel_after(1);
    auto stopped = convert_tpkx_to_mbtiles(dir / "p.tpkx", dir / "stopped.mbtiles", during.job);
    ASSERT_FALSE(stopped) << c.name;
    EXPECT_EQ(stopped.code(), FailureCode::kCancelled) << c.name;
    EXPECT_EQ(stopped.error(), "cancelled") << c.name;
    // One event means that the cancel was noticed before the next report. Its fraction below 1
    // shows that the bundle was still unfinished, so the stop came inside it and not after it.
    ASSERT_EQ(during.sink.fractions().size(), 1u) << c.name;
    EXPECT_LT(during.sink.fractions().front(), 1.0) << c.name;
  }
}

// A package read with a chosen number of bundles inflated at once, as the conversion does.
Result<uint64_t> convert_with_streams(const std::filesystem::path& input, const std::filesystem::path& output,
                                      const JobContext& job, unsigned streams) {
  // Any step that fails returns its own failure at once, so the tests see the reader's message
  // unchanged.
  auto archive = open_tpk(input);
  if (!archive) return std::move(archive).failure();
  auto checked = check_package(*archive, kTpkxPackage);
  if (!checked) return std::move(checked).failure();
  auto writer = create_mbtiles(output);
  if (!writer) return std::move(writer).failure();
  // Adapts the reader's TileSink to the MBTiles writer. It keeps only a reference, so the writer
  // must outlive it; both are locals here and the writer is declared first.
  struct Sink final : TileSink {
    MbtilesWriter& writer;
    explicit Sink(MbtilesWriter& w) : writer(w) {}
    Status put(uint32_t z, uint32_t column, uint32_t row, std::span<const uint8_t> data) override {
      return put_tile(writer, z, column, row, data);
    }
  } sink(*writer);
  auto tiles = read_v2_tiles(*archive, checked->v2, sink, JobRange(job), kTpkxReadStage, kTpkxPackage, "p", streams);
  if (!tiles) return std::move(tiles).failure();
  // Has to follow the read, because the name, format, zoom range and extent are known only from
  // its result.
  if (Status done =
          finish_mbtiles(*writer, tiles->name, tiles->format, tiles->min_zoom, tiles->max_zoom, tiles->extent);
      !done) {
    return std::move(done).failure();
  }
  return tiles->stored;
}

// Six deflated bundles of a few hundred KiB each, so that with several streams the tiles of
// different bundles reach the database interleaved. Bundle 0 holds JPEG tiles, the rest PNG.
std::vector<ZipEntry> deflated_bundles() {
  std::vector<ZipEntry> bundles;
  const char* blocks[] = {"R0000C0000", "R0000C0080", "R0080C0000", "R0080C0080", "R0100C0000", "R0100C0080"};
  for (uint8_t b = 0; b < 6; ++b) {
    std::vector<testing::SlotTile> tiles;
    for (uint32_t slot = 0; slot < 300; ++slot) {
      // The marker wraps at 256, so in bundle 1 slots 0 and 256 both get 37.
      const auto marker = static_cast<uint8_t>(b * 37 + slot);
      // Tells apart tiles that share a marker: bundle 1 has 1501 bytes for slot 0 and 3293 for
      // slot 256. As b stays below the step of 7, no two tiles of the whole package have the same
      // size, so a mix-up between bundles can't go unnoticed.
      const size_t size = 1500 + slot * 7 + b;
      // Using each third slot leaves empty entries between tiles. The last, 299 * 3 = 897, is row
      // 7, column 1.
      tiles.push_back({slot * 3, b == 0 ? jpeg_tile(marker, size) : png_tile(marker, size)});
    }
    bundles.push_back({std::string("tile/L09/") + blocks[b] + ".bundle", make_v2_bundle(tiles), true});
  }
  return bundles;
}

TEST(TpkxConvert, bundles_inflated_at_once_give_the_same_tiles_and_the_same_pmtiles) {
  TempDir dir;
  RootJsonOptions mixed = levels(9, 9);
  mixed.format = "MIXED";
  testing::write_zip(dir / "p.tpkx", tpkx(mixed, deflated_bundles()));

  std::map<unsigned, std::string> pmtiles;
  Tiles first;
  // One stream runs first and sets the baseline that the runs with 4 and 2 streams are compared
  // with.
  for (unsigned streams : {1u, 4u, 2u}) {
    const std::string tag = std::to_string(streams);
    JobRun run;
    auto stored = convert_with_streams(dir / "p.tpkx", dir / (tag + ".mbtiles"), run.job, streams);
    ASSERT_TRUE(stored) << streams << ": " << stored.error();
    // Six bundles of 300 tiles make 1800.
    EXPECT_EQ(*stored, 1800u) << streams;
    const Tiles got = tiles_in(dir / (tag + ".mbtiles"));
    ASSERT_EQ(got.size(), 1800u) << streams;
    if (first.empty()) first = got;
    EXPECT_EQ(got, first) << streams;
    // The format row is the first tile's in reading order, however the tiles arrived.
    EXPECT_EQ(SqliteProbe(dir / (tag + ".mbtiles")).meta("format"), "jpg") << streams;

    const std::vector<double> fractions = run.sink.fractions();
    ASSERT_FALSE(fractions.empty()) << streams;
    // Bundles may finish in a different order with several streams, but the reported progress must
    // still not go backwards.
    EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end())) << streams;
    EXPECT_DOUBLE_EQ(fractions.back(), 1.0) << streams;
    for (const auto& event : run.sink.events()) EXPECT_EQ(event.stage, "Reading Esri tile package (.tpkx)");

    // Packs the result once more, since databases filled in different orders must still lead to
    // identical archives, byte for byte.
    auto packed = pmtiles::convert_mbtiles(dir / (tag + ".mbtiles"), dir / (tag + ".pmtiles"),
                                           dir / (tag + ".pmtiles.tmp"), pmtiles::ConvertHooks{});
    ASSERT_TRUE(packed) << streams << ": " << packed.error();
    pmtiles[streams] = testing::read_file(dir / (tag + ".pmtiles"));
  }
  // Without this, three empty files would compare equal and the checks below would prove nothing.
  EXPECT_FALSE(pmtiles[1].empty());
  EXPECT_EQ(pmtiles[4], pmtiles[1]);
  EXPECT_EQ(pmtiles[2], pmtiles[1]);
}

TEST(TpkxConvert, bundles_inflated_at_once_fail_as_the_first_failing_bundle_and_stop_on_cancel) {
  std::vector<ZipEntry> bundles = deflated_bundles();
  // Bundle 1's checksum shows only once all of it is inflated; bundle 3's index is refused at
  // once. The reading order decides which one is reported, not which stream fails first.
  const std::string spoiled = bundles[1].data;
  // Slot 5 is unused, as deflated_bundles fills multiples of 3, so no good tile is lost. The entry
  // now reaches 54 bytes past the end of the bundle.
  testing::set_v2_entry(bundles[3].data, 5, bundles[3].data.size() - 10, 64);
  TempDir dir;
  testing::write_zip(dir / "p.tpkx", tpkx(levels(9, 9), bundles));
  // Works on the written archive, using bundle 1's plain content to find its checksum. Bundle 3's
  // altered data has a different one and is left alone.
  spoil_crc(dir / "p.tpkx", spoiled);
  // An intact copy for the cancel runs, so that a stop there can't be caused by one of the damaged
  // bundles.
  testing::write_zip(dir / "whole.tpkx", tpkx(levels(9, 9), deflated_bundles()));

  for (unsigned streams : {1u, 2u, 4u}) {
    // Which stream fails first can vary with timing, so the run is repeated to give a wrong choice
    // of error more chances to show.
    for (int attempt = 0; attempt < 3; ++attempt) {
      JobRun run;
      auto failed = convert_with_streams(dir / "p.tpkx", dir / "out.mbtiles", run.job, streams);
      ASSERT_FALSE(failed) << streams;
      EXPECT_EQ(failed.error(), "reading tile/L09/R0000C0080.bundle: CRC error") << streams;
    }
    JobRun during;
    during.cancel_after(2);
    auto stopped = convert_with_streams(dir / "whole.tpkx", dir / "stopped.mbtiles", during.job, streams);
    ASSERT_FALSE(stopped) << streams;
    EXPECT_EQ(stopped.code(), FailureCode::kCancelled) << streams;
    // No stream may report after the cancel, however many were at work when it was requested.
    EXPECT_EQ(during.sink.events().size(), 2u) << streams;
  }
}

}  // namespace
}  // namespace quillet
