/*
 * Checks the advanced conversion options and moves them to and from JSON. Each check takes text
 * and returns the accepted value or a message quoting what was given. The JSON decoder first turns
 * a member into text and then calls the same checks, so both routes accept the same values and
 * report them alike. The later helpers compare names exactly and rely on the lower-case spelling
 * the checks return.
 */
#include "lib/advanced_options.hpp"

#include <array>
#include <charconv>

#include "base/text.hpp"

namespace quillet {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::array<std::string_view, 5> kResamplings = {"nearest", "bilinear", "cubic", "average", "lanczos"};
constexpr std::array<std::string_view, 4> kCompressions = {"deflate", "zstd", "jpeg", "webp"};
constexpr uint32_t kMaxWebpQuality = 100;

// Joins names for a message, with " or " before the last: "deflate, zstd, jpeg or webp".
template <std::size_t N>
std::string listed(const std::array<std::string_view, N>& names) {
  std::string out;
  for (std::size_t i = 0; i < N; ++i) {
    if (i > 0) out += i + 1 == N ? " or " : ", ";
    out += names[i];
  }
  return out;
}

// Matches without regard to ASCII case but returns the table's spelling, so "ZSTD" becomes "zstd".
template <std::size_t N>
Result<std::string> one_of(std::string_view value, const std::array<std::string_view, N>& names, const char* what) {
  for (std::string_view name : names) {
    if (iequals_ascii(value, name)) return std::string(name);
  }
  return fail(std::string(what) + " must be " + listed(names) + ", not \u201C" + std::string(value) + "\u201D");
}

// The whole text must be digits that fit 32 bits: "75%", "-5", an empty text and 4294967296 all
// fail. The error is blank because callers write their own.
Result<uint32_t> whole_number(std::string_view value) {
  uint32_t n = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (value.empty() || ec != std::errc() || end != value.data() + value.size()) return fail("");
  return n;
}

// A JSON member as the text the flags would carry: strings as they are, whole numbers written out.
Result<std::optional<std::string>> member_text(const Json& object, const char* key, bool number) {
  // Three outcomes: an empty optional for an absent or null member, its text, or a failure for the
  // wrong type.
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::string>();
  // Written out from 64 bits, so 4294967552 is later refused as too large instead of wrapping to
  // 256. Parsed values such as -5 or 75.0 are not unsigned integers and fall through to the
  // failure.
  if (number && it->is_number_unsigned()) return std::optional<std::string>(std::to_string(it->get<uint64_t>()));
  if (!number && it->is_string()) return std::optional<std::string>(it->get<std::string>());
  return fail(std::string("invalid `") + key + "`: " + it->dump() +
              (number ? ", expected a whole number" : ", expected a string"));
}

}  // namespace

Result<std::string> check_resampling(std::string_view value) { return one_of(value, kResamplings, "the resampling"); }

Result<std::string> check_compression(std::string_view value) {
  return one_of(value, kCompressions, "the compression");
}

Result<uint32_t> check_webp_quality(std::string_view value) {
  auto n = whole_number(value);
  // `!n` comes first because the value may be read only when parsing succeeded; 0 parses but is
  // refused here.
  if (!n || *n < 1 || *n > kMaxWebpQuality) {
    return fail("the WebP quality must be a whole number from 1 to 100, not \u201C" + std::string(value) + "\u201D");
  }
  return *n;
}

Result<uint32_t> check_tile_size(std::string_view value) {
  auto n = whole_number(value);
  if (!n || (*n != kDefaultTileSize && *n != kLargeTileSize)) {
    return fail("the tile size must be 256 or 512, not \u201C" + std::string(value) + "\u201D");
  }
  return *n;
}

// Expects a name as check_compression returns it; "JPEG" would count as not lossy.
bool is_lossy_compression(std::string_view compression) { return compression == "jpeg" || compression == "webp"; }

// Only nearest has two spellings: "near" in lower case, "NEAREST" in upper. Other names just
// change case, "cubic" to "CUBIC".
std::string gdal_resampling(std::string_view resampling, bool upper) {
  std::string name = resampling == "nearest" ? "near" : std::string(resampling);
  if (upper) {
    if (name == "near") name = "nearest";
    for (char& c : name) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  }
  return name;
}

// Null gives the defaults, and members other than the four read here are ignored. The first bad
// member ends the decoding with its message.
Result<AdvancedOptions> decode_advanced_options(const Json& value) {
  AdvancedOptions out;
  if (value.is_null()) return out;
  if (!value.is_object()) return fail("invalid `advanced`: " + value.dump() + ", expected an object");
  auto resampling = member_text(value, "resampling", false);
  if (!resampling) return std::move(resampling).failure();
  // The first star opens the Result, already known to have succeeded; the optional inside tells
  // whether the member was given.
  if (*resampling) {
    auto r = check_resampling(**resampling);
    if (!r) return std::move(r).failure();
    out.resampling = *r;
  }
  auto quality = member_text(value, "webpQuality", true);
  if (!quality) return std::move(quality).failure();
  if (*quality) {
    auto q = check_webp_quality(**quality);
    if (!q) return std::move(q).failure();
    out.webp_quality = *q;
  }
  auto tile = member_text(value, "tileSize", true);
  if (!tile) return std::move(tile).failure();
  if (*tile) {
    auto t = check_tile_size(**tile);
    if (!t) return std::move(t).failure();
    out.tile_size = *t;
  }
  auto compression = member_text(value, "compression", false);
  if (!compression) return std::move(compression).failure();
  if (*compression) {
    auto c = check_compression(**compression);
    if (!c) return std::move(c).failure();
    out.compression = *c;
  }
  return out;
}

// All four keys are written, with null for an unset option, which decode_advanced_options reads
// back as unset.
Json to_json(const AdvancedOptions& options) {
  Json j = Json::object();
  j["resampling"] = options.resampling ? Json(*options.resampling) : Json(nullptr);
  j["webpQuality"] = options.webp_quality ? Json(*options.webp_quality) : Json(nullptr);
  j["tileSize"] = options.tile_size ? Json(*options.tile_size) : Json(nullptr);
  j["compression"] = options.compression ? Json(*options.compression) : Json(nullptr);
  return j;
}

}  // namespace quillet
