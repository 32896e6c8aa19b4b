/*
 * Follows an input line on its way to a request: reading under a length bound, a depth check,
 * parsing, then the request's own shape. Limits are tried at their edge and just past it. A
 * refusal is part of the returned request, next to the call to echo.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "base/json_limits.hpp"
#include "lib/serve_request.hpp"

namespace quillet {
namespace {

// nested(3) gives [[[]]]. With braces, anything deeper than one level is not valid JSON, as the
// inner objects have no keys; the depth check must refuse it before that matters.
std::string nested(size_t depth, char open = '[', char close = ']') {
  return std::string(depth, open) + std::string(depth, close);
}

TEST(JsonLimits, nesting_is_counted_outside_strings) {
  struct Case {
    std::string text;
    size_t max_depth;
    bool too_deep;
  };
  // The limit itself is allowed: 128 levels pass under 128, 129 do not. After the escaped
  // backslash the next quote really closes the string, so the three levels that follow or enclose
  // it count against the limit of 2.
  const Case cases[] = {
      {"{}", 1, false},
      {"[[]]", 1, true},
      {nested(128), 128, false},
      {nested(129), 128, true},
      {R"({"a":[{"b":[]}]})", 4, false},
      {R"({"a":[{"b":[]}]})", 3, true},
      // Brackets in strings, escaped quotes included, are text.
      {R"(["[[[[", "\"[[[["])", 1, false},
      {R"(["\\", [[]]])", 2, true},
      // Unbalanced closers never make the depth negative.
      {"]]]][[", 2, false},
      {"]]]][[[", 2, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_nests_deeper_than(c.text, c.max_depth), c.too_deep) << c.text.substr(0, 40);
  }
}

TEST(JsonLimits, bounded_parse_refuses_deep_and_broken_text) {
  EXPECT_EQ(parse_json_bounded(R"({"a":[1,2]})")->at("a").size(), 2u);
  // A parser would stop at the second brace with a syntax error, so the depth message shows that
  // depth was checked first.
  const auto deep = parse_json_bounded(nested(100000, '{', '}'));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error(), "JSON nested deeper than 128 levels");
  EXPECT_FALSE(parse_json_bounded("{\"a\":"));
  EXPECT_TRUE(parse_json_bounded<nlohmann::ordered_json>(nested(20)));
}

TEST(ServeRequest, lines_are_read_with_a_length_bound) {
  std::istringstream in("short\n" + std::string(100, 'x') + "\nlast without newline");
  std::string line;
  EXPECT_EQ(read_request_line(*in.rdbuf(), line, 10), LineStatus::kLine);
  EXPECT_EQ(line, "short");
  // The long line is consumed whole, so the next read starts at the following line.
  EXPECT_EQ(read_request_line(*in.rdbuf(), line, 10), LineStatus::kTooLong);
  EXPECT_EQ(read_request_line(*in.rdbuf(), line, 100), LineStatus::kLine);
  EXPECT_EQ(line, "last without newline");
  EXPECT_EQ(read_request_line(*in.rdbuf(), line, 100), LineStatus::kEnd);
  // The bound leaves out the newline: ten characters and a newline fit a bound of 10. The second
  // newline then makes an empty line, not the end.
  std::istringstream exact(std::string(10, 'y') + "\n\n");
  EXPECT_EQ(read_request_line(*exact.rdbuf(), line, 10), LineStatus::kLine);
  EXPECT_EQ(line.size(), 10u);
  EXPECT_EQ(read_request_line(*exact.rdbuf(), line, 10), LineStatus::kLine);
  EXPECT_EQ(line, "");
}

TEST(ServeRequest, accepted) {
  const auto r = read_serve_request(R"({"call":{"n":1},"cmd":"inspect_path","args":{"path":"a","x":{"y":1,"y":2}}})");
  ASSERT_FALSE(r.refusal) << *r.refusal;
  EXPECT_EQ(r.call, Json({{"n", 1}}));
  EXPECT_EQ(r.command, "inspect_path");
  EXPECT_EQ(r.args.value["path"], "a");
  // A duplicate inside the arguments is left to the command, which names the argument.
  ASSERT_EQ(r.args.duplicates.size(), 1u);
  EXPECT_EQ(r.args.duplicates[0].key, "y");
}

TEST(ServeRequest, refused) {
  struct Case {
    std::string line;
    // The value that must be echoed: null when the line could not be parsed or carried no call.
    Json call;
    // Compared as a prefix, which leaves room for the parser's own words in the first case.
    std::string error;
  };
  const Case cases[] = {
      {"not json", nullptr, "invalid request: "},
      {R"({"call":1,"cmd":"cancel_file","args":{"id":"a"},"args":{"id":"b"}})", 1,
       "invalid request: duplicate field `args`"},
      {R"({"call":2,"cmd":"cancel_file","cmd":"inspect_path","args":{}})", 2, "invalid request: duplicate field `cmd`"},
      {R"({"call":3,"cmd":7})", 3, "invalid request: expected an object with a string `cmd`"},
      {R"([1,2])", nullptr, "invalid request: expected an object with a string `cmd`"},
      // The call is not echoed from a line too deep to read: nothing of it is parsed.
      {R"({"call":)" + nested(100000) + "}", nullptr, "invalid request: JSON nested deeper than 128 levels"},
      {R"({"call":4,"cmd":"x","args":)" + nested(129, '{', '}') + "}", nullptr,
       "invalid request: JSON nested deeper than 128 levels"},
  };
  // Messages show the first 60 characters, as one line is over 200,000 long.
  for (const auto& c : cases) {
    const auto r = read_serve_request(c.line);
    ASSERT_TRUE(r.refusal) << c.line.substr(0, 60);
    EXPECT_EQ(r.refusal->substr(0, c.error.size()), c.error) << *r.refusal;
    EXPECT_EQ(r.call, c.call) << c.line.substr(0, 60);
  }
}

}  // namespace
}  // namespace quillet
