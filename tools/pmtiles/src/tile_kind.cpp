/*
 * Tells a tile's kind from its first bytes and settles on one format for a whole archive. Kinds
 * are counted in a tally, and the decision takes the most frequent one; the metadata's format name
 * is consulted just when the tally holds no kind it considers. Kinds map to a pair of tile type
 * and compression, so gzip and plain vector tiles count apart but share a type.
 */
#include "pmtiles/tile_kind.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

namespace quillet::pmtiles {

namespace {

bool starts_with(std::span<const std::uint8_t> bytes, std::initializer_list<std::uint8_t> prefix) {
  return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

bool has_text_at(std::span<const std::uint8_t> bytes, std::size_t at, std::string_view text) {
  return bytes.size() >= at + text.size() && std::memcmp(bytes.data() + at, text.data(), text.size()) == 0;
}

// An ISO base media file whose major or compatible brands include an AVIF brand.
bool is_avif(std::span<const std::uint8_t> bytes) {
  // The length check comes before the four size bytes are read, and covers the first brand and
  // minor version.
  if (!has_text_at(bytes, 4, "ftyp") || bytes.size() < 16) return false;
  const std::uint32_t box_size =
      (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) | bytes[3];
  // The box gives its own size, so the scan stops at the shorter of that and the data. A size of
  // 28 puts brands at 8, 16, 20 and 24.
  const std::size_t end = std::min<std::size_t>(box_size, bytes.size());
  for (std::size_t at = 8; at + 4 <= end; at += 4) {
    if (at == 12) continue;  // minor version, not a brand
    if (has_text_at(bytes, at, "avif") || has_text_at(bytes, at, "avis")) return true;
  }
  return false;
}

TileFormat format_of(TileKind kind) {
  switch (kind) {
    case TileKind::kPng:
      return {TileType::kPng, Compression::kNone};
    case TileKind::kJpeg:
      return {TileType::kJpeg, Compression::kNone};
    case TileKind::kWebp:
      return {TileType::kWebp, Compression::kNone};
    case TileKind::kAvif:
      return {TileType::kAvif, Compression::kNone};
    case TileKind::kMvtGzip:
      return {TileType::kMvt, Compression::kGzip};
    case TileKind::kMvtPlain:
      return {TileType::kMvt, Compression::kNone};
    case TileKind::kUnrecognised:
      break;
  }
  return {TileType::kUnknown, Compression::kNone};
}

}  // namespace

TileKind sniff_tile(std::span<const std::uint8_t> bytes) {
  if (starts_with(bytes, {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a})) return TileKind::kPng;
  if (starts_with(bytes, {0xff, 0xd8, 0xff})) return TileKind::kJpeg;
  // Bytes 4 to 7 hold the RIFF length, which differs from file to file, so they are not compared.
  if (has_text_at(bytes, 0, "RIFF") && has_text_at(bytes, 8, "WEBP")) return TileKind::kWebp;
  if (is_avif(bytes)) return TileKind::kAvif;
  // Any gzip data is taken for a vector tile; nothing is unpacked to check.
  if (starts_with(bytes, {0x1f, 0x8b})) return TileKind::kMvtGzip;
  // A vector tile is a protobuf message of layers: field 3, length-delimited.
  if (starts_with(bytes, {0x1a})) return TileKind::kMvtPlain;
  return TileKind::kUnrecognised;
}

std::optional<TileFormat> format_from_name(std::string_view name) {
  std::string lower(name);
  // Lowers ASCII letters by hand, so the result does not depend on the locale.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  const auto type = tile_type_of_row(lower);
  if (!type) return std::nullopt;
  // The bytes said nothing, so vector tiles are not gzip: plain protobuf.
  return TileFormat{*type, Compression::kNone};
}

std::string kind_name(TileKind kind) {
  switch (kind) {
    case TileKind::kPng:
      return "PNG";
    case TileKind::kJpeg:
      return "JPEG";
    case TileKind::kWebp:
      return "WebP";
    case TileKind::kAvif:
      return "AVIF";
    case TileKind::kMvtGzip:
      return "gzip-compressed vector tiles";
    case TileKind::kMvtPlain:
      return "uncompressed vector tiles";
    case TileKind::kUnrecognised:
      break;
  }
  return "unrecognised";
}

KindTally::Decision KindTally::decide(std::optional<std::string_view> format_row) const {
  std::vector<TileKind> seen;
  // Starts at 1, so the kind numbered 0 neither wins nor makes the archive mixed.
  for (std::size_t i = 1; i < kTileKindCount; ++i) {
    if (m_counts[i] > 0) seen.push_back(static_cast<TileKind>(i));
  }
  Decision decision;
  if (seen.empty()) {
    // Set even when the row is absent or its name unknown; the format then keeps its default.
    decision.from_format_row = true;
    if (format_row) {
      if (auto format = format_from_name(*format_row)) decision.format = *format;
    }
    return decision;
  }
  // Equal counts keep enum order, so the same tally gives the same answer on every run. With 5 PNG
  // and 9 JPEG tiles the format is JPEG and the mixed text reads "JPEG, PNG".
  std::stable_sort(seen.begin(), seen.end(), [this](TileKind a, TileKind b) { return count(a) > count(b); });
  decision.format = format_of(seen.front());
  if (seen.size() > 1) {
    std::string names;
    for (TileKind kind : seen) {
      if (!names.empty()) names += ", ";
      names += kind_name(kind);
    }
    decision.mixed = names;
  }
  return decision;
}

}  // namespace quillet::pmtiles
