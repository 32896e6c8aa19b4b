#pragma once
// The page reads files of this run (outputs written, inputs inspected) from its own scheme, in
// byte ranges, the way a tile archive reader asks a web server. What to answer is decided here,
// for every platform; the platform only reads the span from disk and sends it.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillet::shell {

// Request paths under this prefix name a file: the rest is its path, percent-encoded whole.
inline constexpr std::string_view kFilePathPrefix = "/@file/";
// The largest span one answer carries; a longer range is answered shortened, as HTTP allows.
inline constexpr uint64_t kMaxRangeBytes = uint64_t{16} << 20;

// One version of a file: a file replaced or rewritten since it was seen is another version.
struct FileStamp {
  uint64_t size = 0;
  int64_t modified_ns = 0;
  uint64_t inode = 0;

  bool operator==(const FileStamp&) const = default;
};

struct FileAnswer {
  int status = 404;
  std::string reason = "Not Found";
  std::vector<std::pair<std::string, std::string>> headers;
  // With 200 and 206: the file and the span of it that is the body. Otherwise `text` is.
  std::string path;
  uint64_t offset = 0;
  uint64_t length = 0;
  std::string text;
};

// The path a request path names, decoded; nothing when it is not under the prefix or malformed.
std::optional<std::string> file_path_for_request(std::string_view request_path);

// `allowed(path)`: the version of the file when it was written or inspected, nothing for a path
// the page may not read. `current(path)`: the version on disk now, nothing when it is gone.
// `range`: the Range header, when the request has one.
using StampOf = std::function<std::optional<FileStamp>(const std::string& path)>;
FileAnswer answer_file_request(std::string_view request_path, std::optional<std::string_view> range,
                               const StampOf& allowed, const StampOf& current);

}  // namespace quillet::shell
