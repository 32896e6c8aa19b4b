/*
 * Tests how a tile's type is found: from the first bytes of one tile, from the name in a metadata
 * format row, and from a tally over many tiles combined with that row. The tables pair inputs with
 * expected results, and the last test joins the other two sources.
 */
#include "pmtiles/tile_kind.hpp"

#include <gtest/gtest.h>

namespace quillet::pmtiles {
namespace {

using namespace std::string_view_literals;
using Bytes = std::vector<std::uint8_t>;

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Builds an ftyp box: length, type, major brand, four zero bytes, compatible brands. The length
// counts the 16 fixed bytes too, so "miafavif" gives 24. Just its lowest byte is set, which limits
// the box to 255 bytes.
Bytes avif_box(std::string_view major, std::string_view compatible) {
  Bytes b = {0, 0, 0, static_cast<std::uint8_t>(16 + compatible.size())};
  for (std::string_view part : {std::string_view("ftyp"), major, std::string_view("\0\0\0\0", 4), compatible}) {
    b.insert(b.end(), part.begin(), part.end());
  }
  return b;
}

TEST(PmtilesTileKind, sniffs_signatures) {
  // The sv suffix keeps the zero bytes inside the RIFF strings; a plain literal would end at the
  // first one. Near misses matter as much as matches: a cut-off PNG signature, a RIFF file that is
  // not WebP, and an ftyp box with no avif brand.
  const std::pair<Bytes, TileKind> cases[] = {
      {{0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a, 0}, TileKind::kPng},
      {{0x89, 'P', 'N', 'G'}, TileKind::kUnrecognised},
      {{0xff, 0xd8, 0xff, 0xe0}, TileKind::kJpeg},
      {text("RIFF\x10\0\0\0WEBPVP8 "sv), TileKind::kWebp},
      {text("RIFF\x10\0\0\0WAVE"sv), TileKind::kUnrecognised},
      {avif_box("avif", "mif1"), TileKind::kAvif},
      {avif_box("mif1", "miafavif"), TileKind::kAvif},
      {avif_box("heic", "mif1heic"), TileKind::kUnrecognised},
      {{0x1f, 0x8b, 0x08, 0x00}, TileKind::kMvtGzip},
      {{0x1a, 0x05, 0x0a}, TileKind::kMvtPlain},
      {{}, TileKind::kUnrecognised},
      {text("GIF89a"), TileKind::kUnrecognised},
  };
  for (const auto& [bytes, kind] : cases) EXPECT_EQ(sniff_tile(bytes), kind) << kind_name(kind);
}

TEST(PmtilesTileKind, format_row_names) {
  // Case is ignored. Both pbf and mvt give no compression, because the name cannot tell whether
  // the tiles are gzipped. An unknown name yields no value, not an unknown type.
  const std::pair<std::string_view, std::optional<TileFormat>> cases[] = {
      {"png", TileFormat{TileType::kPng, Compression::kNone}},
      {"PNG", TileFormat{TileType::kPng, Compression::kNone}},
      {"jpg", TileFormat{TileType::kJpeg, Compression::kNone}},
      {"jpeg", TileFormat{TileType::kJpeg, Compression::kNone}},
      {"webp", TileFormat{TileType::kWebp, Compression::kNone}},
      {"avif", TileFormat{TileType::kAvif, Compression::kNone}},
      {"pbf", TileFormat{TileType::kMvt, Compression::kNone}},
      {"mvt", TileFormat{TileType::kMvt, Compression::kNone}},
      {"gif", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [name, format] : cases) EXPECT_EQ(format_from_name(name), format) << name;
}

struct TallyCase {
  std::vector<TileKind> tiles;
  std::optional<std::string_view> format_row;
  TileFormat want;
  // Lists the recognised kinds when there is more than one. Unrecognised tiles do not count
  // towards it.
  std::optional<std::string> mixed;
  // True when no tile was recognised, even if the row is absent or names an unknown format.
  bool from_row;
};

TEST(PmtilesTileKind, bytes_decide_and_the_format_row_only_breaks_silence) {
  const TallyCase cases[] = {
      // GDAL 3.6 writes WebP tiles under a "png" row.
      {{TileKind::kWebp, TileKind::kWebp}, "png", {TileType::kWebp, Compression::kNone}, std::nullopt, false},
      {{TileKind::kJpeg, TileKind::kPng, TileKind::kJpeg, TileKind::kJpeg},
       std::nullopt,
       {TileType::kJpeg, Compression::kNone},
       "JPEG, PNG",
       false},
      {{TileKind::kMvtGzip, TileKind::kUnrecognised}, "pbf", {TileType::kMvt, Compression::kGzip}, std::nullopt, false},
      {{TileKind::kUnrecognised}, "jpeg", {TileType::kJpeg, Compression::kNone}, std::nullopt, true},
      {{TileKind::kUnrecognised}, "mvt", {TileType::kMvt, Compression::kNone}, std::nullopt, true},
      {{TileKind::kUnrecognised}, std::nullopt, {TileType::kUnknown, Compression::kNone}, std::nullopt, true},
      {{TileKind::kUnrecognised}, "gif", {TileType::kUnknown, Compression::kNone}, std::nullopt, true},
  };
  for (const auto& c : cases) {
    // A tally accumulates, so each case starts with its own.
    KindTally tally;
    for (TileKind k : c.tiles) tally.add(k);
    const auto d = tally.decide(c.format_row);
    EXPECT_EQ(d.format, c.want) << tile_type_name(c.want.type);
    EXPECT_EQ(d.mixed, c.mixed);
    EXPECT_EQ(d.from_format_row, c.from_row);
  }
}

}  // namespace
}  // namespace quillet::pmtiles
