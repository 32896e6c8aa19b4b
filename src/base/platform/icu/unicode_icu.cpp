/*
 * Lower-cases UTF-8 and tests for white space with ICU.
 */
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "base/unicode.hpp"

namespace quillet::unicode_detail {

std::string lower_valid_utf8(std::string_view utf8) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  // The root locale keeps the result independent of the user's language: "I" becomes "i" on a
  // Turkish system too.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

bool is_white_space(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE) != 0; }

}  // namespace quillet::unicode_detail
