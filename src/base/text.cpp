/*
 * Checks and repairs text held as UTF-8 bytes, and derives names and extensions from paths. The
 * decoding rests on valid_sequence, which measures one character or one broken run; utf8_lossy,
 * is_valid_utf8 and trim_unicode advance by the lengths it reports. The extension and stem helpers
 * take the last component from final_component, split it at its last dot and check the part they
 * return. No state is kept between calls, but trim_unicode and split_lines return views into the
 * caller's bytes, which must outlive them.
 */
#include "base/text.hpp"

#include "base/unicode.hpp"

namespace quillet {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at the start of s, or 0 when it is invalid; *bad_len
// is then the length of the maximal invalid prefix to replace with one U+FFFD.
size_t valid_sequence(std::string_view s, size_t* bad_len) {
  // s must not be empty; the callers check their position against the end first.
  const auto b0 = static_cast<unsigned char>(s[0]);
  *bad_len = 1;
  if (b0 < 0x80) return 1;
  size_t need = 0;
  // These bounds apply to the second byte only. The lead bytes that narrow them would otherwise
  // admit overlong forms (E0, F0), surrogates (ED) or values above U+10FFFF (F4).
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (size_t i = 1; i <= need; ++i) {
    // Input cut off inside a character: E2 82 at the end leaves *bad_len at 2, so both bytes
    // become one U+FFFD.
    if (i >= s.size()) return 0;
    const auto b = static_cast<unsigned char>(s[i]);
    const unsigned char l = i == 1 ? lo : 0x80;
    const unsigned char h = i == 1 ? hi : 0xBF;
    // The offending byte is not counted in *bad_len: for E2 82 41 it stays 2 and the 41 is read
    // again as "A".
    if (b < l || b > h) return 0;
    *bad_len = i + 1;
  }
  return need + 1;
}

// The code point of one valid sequence.
char32_t decode_sequence(std::string_view seq) {
  const auto b0 = static_cast<unsigned char>(seq[0]);
  if (seq.size() == 1) return b0;
  // The shift leaves the lead byte's payload bits: five, four or three for lengths 2, 3 and 4. E2
  // 82 AC gives 2, then 130, then 8364, which is U+20AC.
  char32_t c = b0 & (0x3FU >> (seq.size() - 1));
  for (size_t i = 1; i < seq.size(); ++i) c = (c << 6) | (static_cast<unsigned char>(seq[i]) & 0x3FU);
  return c;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    // Fast path over ASCII runs.
    size_t j = i;
    while (j < bytes.size() && static_cast<unsigned char>(bytes[j]) < 0x80) ++j;
    out.append(bytes.substr(i, j - i));
    i = j;
    if (i >= bytes.size()) break;
    size_t bad = 0;
    const size_t n = valid_sequence(bytes.substr(i), &bad);
    if (n) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out.append(kReplacement);
      // bad is at least 1, so the loop moves on even over a stray byte.
      i += bad;
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    size_t bad = 0;
    const size_t n = valid_sequence(bytes.substr(i), &bad);
    if (!n) return false;
    i += n;
  }
  return true;
}

std::string unicode_lower(std::string_view utf8) {
  bool ascii = true;
  for (char c : utf8) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  // Pure ASCII needs no platform case mapping.
  if (ascii) return lower_ascii(utf8);
  // lower_valid_utf8 requires valid input, so the repair has to come first.
  return unicode_detail::lower_valid_utf8(utf8_lossy(utf8));
}

std::string_view trim_unicode(std::string_view s) {
  auto is_space_at = [&](size_t pos, size_t* len) {
    size_t bad = 0;
    const size_t n = valid_sequence(s.substr(pos), &bad);
    *len = n != 0 ? n : bad;
    // Invalid bytes count as non-space, so trimming stops at them.
    return n != 0 && unicode_detail::is_white_space(decode_sequence(s.substr(pos, n)));
  };
  size_t begin = 0;
  while (begin < s.size()) {
    size_t len = 0;
    if (!is_space_at(begin, &len)) break;
    begin += len;
  }
  size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the previous character.
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    size_t len = 0;
    // The length must reach exactly to end. In "a" C2 A0 A0 the step back lands on C2, whose
    // character covers two of the three bytes; the stray last byte stops the trimming.
    if (!is_space_at(start, &len) || start + len != end) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower_ascii(c);
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
  }
  return true;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    size_t end = nl;
    // The test against start keeps an empty line from looking at the byte before it, which belongs
    // to the previous line or lies before the text.
    if (end > start && text[end - 1] == '\r') --end;
    lines.push_back(text.substr(start, end - start));
    start = nl + 1;
  }
  return lines;
}

std::string path_to_text(const std::filesystem::path& path) { return utf8_lossy(path_utf8(path)); }

std::optional<std::string> final_component(const std::filesystem::path& path) {
  std::optional<std::string> last;
  // Past the root ("/", "C:\"), the components are names.
  for (const auto& part : path.relative_path()) {
    std::string s = path_utf8(part);
    // A trailing separator yields an empty component, so "maps/" still gives "maps".
    if (s.empty() || s == ".") continue;
    last = std::move(s);
  }
  if (!last || *last == "..") return std::nullopt;
  return last;
}

std::string display_name(const std::filesystem::path& path) {
  auto name = final_component(path);
  if (!name || !is_valid_utf8(*name)) return "file";
  return *name;
}

namespace {

// Splits a file name at its last dot the way extensions are understood here:
// no extension for ".." or when the only dot is the first character.
bool split_at_dot(const std::string& name, std::string* stem, std::string* ext) {
  // The dot test below would not catch "..", because its last dot is at position 1.
  if (name == "..") return false;
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  *stem = name.substr(0, dot);
  *ext = name.substr(dot + 1);
  return true;
}

}  // namespace

std::string lowered_extension(const std::filesystem::path& path) {
  auto name = final_component(path);
  if (!name) return "";
  std::string stem, ext;
  // Only the extension has to be valid text here; a broken stem does not hide it.
  if (!split_at_dot(*name, &stem, &ext) || !is_valid_utf8(ext)) return "";
  return unicode_lower(ext);
}

std::optional<std::string> file_stem_text(const std::filesystem::path& path) {
  auto name = final_component(path);
  if (!name) return std::nullopt;
  std::string stem, ext;
  // Without a usable dot the whole name is the stem, so ".tif" gives ".tif".
  if (!split_at_dot(*name, &stem, &ext)) stem = *name;
  if (!is_valid_utf8(stem)) return std::nullopt;
  return stem;
}

std::string curly_quoted(std::string_view name) {
  std::string out = "\xE2\x80\x9C";
  out.append(name);
  out.append("\xE2\x80\x9D");
  return out;
}

}  // namespace quillet
