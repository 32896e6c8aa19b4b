// Lower-casing with the system's linguistic case mapping (invariant locale). It maps one
// UTF-16 unit to one, so the two rules of full lower-casing that change the length or
// depend on context are applied here: U+0130 becomes "i" and U+0307, and a capital sigma
// that ends a word becomes the final form.

#include <windows.h>

#include <array>
#include <string>

#include "base/platform/win/wide.hpp"
#include "base/unicode.hpp"

namespace quillet::unicode_detail {
namespace {

constexpr wchar_t kCapitalIDotAbove = 0x0130;
constexpr wchar_t kCapitalSigma = 0x03A3;
constexpr wchar_t kFinalSigma = 0x03C2;
constexpr std::wstring_view kIWithDot = L"i\u0307";

WORD char_type(DWORD kind, wchar_t c) {
  WORD type = 0;
  return GetStringTypeW(kind, &c, 1, &type) ? type : 0;
}

bool is_cased(wchar_t c) { return (char_type(CT_CTYPE1, c) & (C1_UPPER | C1_LOWER)) != 0; }

// Marks and the punctuation that may sit inside a word without ending it.
bool is_case_ignorable(wchar_t c) {
  constexpr std::wstring_view kInWord = L"'.:\u00AD\u00B7\u2018\u2019\u2024\u2027";
  return kInWord.find(c) != std::wstring_view::npos || (char_type(CT_CTYPE3, c) & (C3_NONSPACING | C3_DIACRITIC)) != 0;
}

bool ends_word(std::wstring_view text, std::size_t at) {
  std::size_t before = at;
  while (before > 0 && is_case_ignorable(text[before - 1])) --before;
  if (before == 0 || !is_cased(text[before - 1])) return false;
  std::size_t after = at + 1;
  while (after < text.size() && is_case_ignorable(text[after])) ++after;
  return after == text.size() || !is_cased(text[after]);
}

}  // namespace

std::string lower_valid_utf8(std::string_view utf8) {
  const std::wstring in = win::to_wide(utf8);
  std::wstring mapped(in.size(), L'\0');
  const int n = static_cast<int>(in.size());
  if (n > 0 && LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE | LCMAP_LINGUISTIC_CASING, in.data(), n,
                             mapped.data(), n, nullptr, nullptr, 0) != n) {
    mapped = in;
  }
  std::wstring out;
  out.reserve(mapped.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == kCapitalIDotAbove) {
      out += kIWithDot;
    } else if (in[i] == kCapitalSigma && ends_word(in, i)) {
      out.push_back(kFinalSigma);
    } else {
      out.push_back(mapped[i]);
    }
  }
  return win::to_utf8(out);
}

bool is_white_space(char32_t c) {
  // The White_Space property: a fixed list that Unicode keeps stable.
  constexpr std::array<char32_t, 9> kSingles = {0x0020, 0x0085, 0x00A0, 0x1680, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  if ((c >= 0x0009 && c <= 0x000D) || (c >= 0x2000 && c <= 0x200A)) return true;
  for (char32_t s : kSingles) {
    if (c == s) return true;
  }
  return false;
}

}  // namespace quillet::unicode_detail
