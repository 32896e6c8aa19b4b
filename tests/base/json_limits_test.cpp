/*
 * Holds parse_json_bounded to the library's own parser. Well-formed texts must give equal values
 * and the same dump from both, and malformed ones must be refused by both. Nesting past
 * kMaxJsonDepth is a refusal of our own, with its own error text.
 */
#include "base/json_limits.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace quillet {
namespace {

using Ordered = nlohmann::ordered_json;

// The linear builder must give what the library's own parser gives, member order included
// (ordered_json compares objects in order).
TEST(JsonLimits, ordered_parse_matches_the_library_parser) {
  const std::string_view texts[] = {
      R"({})",
      R"([])",
      R"({"b":1,"a":2,"c":3})",
      R"({"a":1,"b":2,"a":3})",
      R"({"a":1,"b":{"x":[1,{"y":2,"y":3}],"x":"again"},"a":{"z":null}})",
      R"([{"k":1,"k":2},{"k":3}])",
      R"({"n":-7,"u":18446744073709551615,"f":1.5e300,"t":true,"f2":false,"s":"\u00e9\ud83d\ude00"})",
      R"("just text")",
      R"(42)",
      R"(  {"spaced" : [ 1 , 2 ] }  )",
  };
  for (const std::string_view text : texts) {
    const auto ours = parse_json_bounded<Ordered>(text);
    ASSERT_TRUE(ours) << text;
    const Ordered theirs = Ordered::parse(text);
    EXPECT_EQ(*ours, theirs) << text;
    // Equality alone would let a changed number type through, since the library holds 1 and 1.0
    // equal; their dumps differ.
    EXPECT_EQ(ours->dump(), theirs.dump()) << text;
  }
}

TEST(JsonLimits, ordered_parse_refuses_what_the_library_refuses) {
  for (const std::string_view text : {"", "{", R"({"a":})", R"({"a":1,})", "[1,2", "nul", R"({"a" 1})", "{} {}"}) {
    const auto ours = parse_json_bounded<Ordered>(text);
    EXPECT_FALSE(ours) << text;
    // With false as the third argument the library returns a discarded value instead of throwing.
    EXPECT_TRUE(Ordered::parse(text, nullptr, false).is_discarded()) << text;
  }
  // The 200 arrays are closed properly, so only their depth can cause this error.
  EXPECT_EQ(parse_json_bounded<Ordered>(std::string(200, '[') + std::string(200, ']')).error(),
            json_too_deep_text(kMaxJsonDepth));
}

}  // namespace
}  // namespace quillet
