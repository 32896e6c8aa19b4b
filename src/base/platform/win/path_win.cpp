#include "base/platform/win/wide.hpp"
#include "base/text.hpp"

namespace quillet {

std::string path_utf8(const std::filesystem::path& path) {
  // UTF-8, except that an unpaired surrogate keeps its three-byte form, which no UTF-8
  // reader accepts: such a name then counts as not text, as an invalid byte does on POSIX.
  const std::wstring& w = path.native();
  std::string out;
  out.reserve(w.size());
  for (std::size_t i = 0; i < w.size(); ++i) {
    char32_t c = w[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < w.size() && w[i + 1] >= 0xDC00 && w[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<char32_t>(w[i + 1]) - 0xDC00);
      ++i;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::filesystem::path path_from_utf8(std::string_view bytes) {
  // The reverse of path_utf8, the three-byte form of an unpaired surrogate included, so a name
  // that is no text still names its own file; other bytes that are not UTF-8 become U+FFFD.
  std::wstring out;
  out.reserve(bytes.size());
  const auto at = [&bytes](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(bytes[i])); };
  const auto follows = [&](std::size_t i, std::size_t n) {
    for (std::size_t k = 1; k <= n; ++k) {
      if (i + k >= bytes.size() || (at(i + k) & 0xC0) != 0x80) return false;
    }
    return true;
  };
  for (std::size_t i = 0; i < bytes.size();) {
    const char32_t b0 = at(i);
    if (b0 < 0x80) {
      out.push_back(static_cast<wchar_t>(b0));
      ++i;
      continue;
    }
    if (b0 >= 0xC2 && b0 <= 0xDF && follows(i, 1)) {
      out.push_back(static_cast<wchar_t>(((b0 & 0x1F) << 6) | (at(i + 1) & 0x3F)));
      i += 2;
      continue;
    }
    if (b0 >= 0xE0 && b0 <= 0xEF && follows(i, 2)) {
      const char32_t c = ((b0 & 0x0F) << 12) | ((at(i + 1) & 0x3F) << 6) | (at(i + 2) & 0x3F);
      if (c >= 0x800) {  // surrogates among them
        out.push_back(static_cast<wchar_t>(c));
        i += 3;
        continue;
      }
    }
    if (b0 >= 0xF0 && b0 <= 0xF4 && follows(i, 3)) {
      const char32_t c =
          ((b0 & 0x07) << 18) | ((at(i + 1) & 0x3F) << 12) | ((at(i + 2) & 0x3F) << 6) | (at(i + 3) & 0x3F);
      if (c >= 0x10000 && c <= 0x10FFFF) {
        out.push_back(static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10)));
        out.push_back(static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        i += 4;
        continue;
      }
    }
    out.push_back(static_cast<wchar_t>(0xFFFD));
    ++i;
  }
  return std::filesystem::path(out);
}

}  // namespace quillet
