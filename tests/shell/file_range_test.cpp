// Answers to the page's byte-range reads of this run's files.

#include "shell/file_range.hpp"

#include <gtest/gtest.h>

#include <map>

namespace quillet::shell {
namespace {

constexpr uint64_t kSize = 1000;
// The stamp that the allowed files were recorded with. A file is served while the stamp on disk
// equals it; the tests below change one field at a time.
const FileStamp kStamp{kSize, 42, 7};

// Answers the first header with exactly this name, or `(none)`, so a missing header can be
// compared in the tables like a value.
std::string header(const FileAnswer& a, const std::string& name) {
  for (const auto& [k, v] : a.headers)
    if (k == name) return v;
  return "(none)";
}

FileAnswer ask(std::string_view path, std::optional<std::string_view> range,
               std::optional<FileStamp> on_disk = kStamp) {
  // The request is checked against two sources: the allowed files with their recorded stamps, and
  // the stamp found on disk now. `on_disk` replaces the second one, and `nullopt` there means the
  // file is gone.
  const std::map<std::string, FileStamp> allowed = {{"/out/map.pmtiles", kStamp}, {"/in/näme 1.tif", kStamp}};
  return answer_file_request(
      path, range,
      [&](const std::string& p) -> std::optional<FileStamp> {
        auto it = allowed.find(p);
        return it == allowed.end() ? std::nullopt : std::optional(it->second);
      },
      [&](const std::string&) { return on_disk; });
}

TEST(FileRange, ranges_of_an_allowed_file) {
  struct Case {
    const char* name;
    std::optional<std::string_view> range;
    int status;
    uint64_t offset, length;
    std::string content_range;
  };
  const std::vector<Case> cases = {
      {"first bytes", "bytes=0-126", 206, 0, 127, "bytes 0-126/1000"},
      {"middle", "bytes=500-599", 206, 500, 100, "bytes 500-599/1000"},
      {"last byte", "bytes=999-999", 206, 999, 1, "bytes 999-999/1000"},
      {"open end", "bytes=990-", 206, 990, 10, "bytes 990-999/1000"},
      {"last n bytes", "bytes=-10", 206, 990, 10, "bytes 990-999/1000"},
      {"end beyond the file is cut at it", "bytes=900-5000", 206, 900, 100, "bytes 900-999/1000"},
      {"unit in capitals, spaces", " Bytes= 1 - 2 ", 206, 1, 2, "bytes 1-2/1000"},
      {"no range: the whole file", std::nullopt, 200, 0, 1000, "(none)"},
      {"past the end", "bytes=1000-1010", 416, 0, 0, "bytes */1000"},
      {"two ranges", "bytes=0-1,5-6", 416, 0, 0, "bytes */1000"},
      {"empty suffix", "bytes=-0", 416, 0, 0, "bytes */1000"},
      {"backwards", "bytes=10-5", 400, 0, 0, "(none)"},
      {"not bytes", "items=0-5", 400, 0, 0, "(none)"},
      {"no dash", "bytes=5", 400, 0, 0, "(none)"},
      {"not a number", "bytes=a-5", 400, 0, 0, "(none)"},
      {"negative", "bytes=-5-9", 400, 0, 0, "(none)"},
      {"number too large", "bytes=0-99999999999999999999999", 400, 0, 0, "(none)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole path is one escaped segment: each `%2F` decodes to a slash, which gives the
    // allowed `/out/map.pmtiles`.
    const FileAnswer a = ask("/@file/%2Fout%2Fmap.pmtiles", c.range);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(header(a, "Content-Range"), c.content_range);
    if (c.status == 200 || c.status == 206) {
      EXPECT_EQ(a.path, "/out/map.pmtiles");
      EXPECT_EQ(a.offset, c.offset);
      EXPECT_EQ(a.length, c.length);
      EXPECT_EQ(header(a, "Content-Length"), std::to_string(c.length));
      EXPECT_EQ(header(a, "Accept-Ranges"), "bytes");
      EXPECT_NE(header(a, "ETag"), "(none)");
    } else {
      // A refusal names no file, so the caller has nothing to open, and it carries a text as the
      // body instead.
      EXPECT_TRUE(a.path.empty());
      EXPECT_FALSE(a.text.empty());
    }
  }
}

TEST(FileRange, only_allowed_unchanged_files_are_read) {
  struct Case {
    const char* name;
    std::string_view path;
    std::optional<FileStamp> on_disk;
    int status;
  };
  // A path that is not allowed, cannot be decoded or no longer exists gives 404. A file that
  // exists with a different stamp gives 409, so the page does not mix bytes of two versions. The
  // `%00` case must fail as a whole rather than be cut at the NUL to an allowed name.
  const std::vector<Case> cases = {
      {"escaped name", "/@file/%2Fin%2Fn%C3%A4me%201.tif", kStamp, 206},
      {"a path not allowed", "/@file/%2Fetc%2Fpasswd", kStamp, 404},
      {"not under the prefix", "/assets/%2Fout%2Fmap.pmtiles", kStamp, 404},
      {"nothing after the prefix", "/@file/", kStamp, 404},
      {"a broken escape", "/@file/%2Fout%2Fmap.pmtiles%G1", kStamp, 404},
      {"a NUL byte", "/@file/%2Fout%2Fmap.pmtiles%00.x", kStamp, 404},
      {"gone since", "/@file/%2Fout%2Fmap.pmtiles", std::nullopt, 404},
      {"rewritten since", "/@file/%2Fout%2Fmap.pmtiles", FileStamp{kSize, 43, 7}, 409},
      {"replaced since", "/@file/%2Fout%2Fmap.pmtiles", FileStamp{kSize, 42, 8}, 409},
      {"grown since", "/@file/%2Fout%2Fmap.pmtiles", FileStamp{kSize + 1, 42, 7}, 409},
      {"query and fragment dropped", "/@file/%2Fout%2Fmap.pmtiles?x=1#y", kStamp, 206},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FileAnswer a = ask(c.path, "bytes=0-9", c.on_disk);
    EXPECT_EQ(a.status, c.status);
    if (c.status != 206) {
      EXPECT_TRUE(a.path.empty());
    }
  }
}

TEST(FileRange, a_long_range_is_shortened_to_the_bound) {
  // Three times the bound, so the open range from 10 is far longer than one answer may be. With a
  // bound of 100 the answer would be `bytes 10-109/300`: 100 bytes, with the real size kept so the
  // reader can ask for the rest.
  const FileStamp big{kMaxRangeBytes * 3, 1, 1};
  const FileAnswer a = answer_file_request(
      "/@file/%2Fbig", "bytes=10-", [&](const std::string&) { return std::optional(big); },
      [&](const std::string&) { return std::optional(big); });
  EXPECT_EQ(a.status, 206);
  EXPECT_EQ(a.length, kMaxRangeBytes);
  EXPECT_EQ(header(a, "Content-Range"),
            "bytes 10-" + std::to_string(10 + kMaxRangeBytes - 1) + "/" + std::to_string(big.size));
}

}  // namespace
}  // namespace quillet::shell
