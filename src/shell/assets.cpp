/*
 * Serves the page's files from a table of Brotli-compressed data built into the program.
 * AssetMap::load cleans the request path, looks it up, decompresses the bytes and picks a MIME
 * type from the extension. Each step can end the request with a failure text.
 */
#include "shell/assets.hpp"
#include "shell/uri.hpp"

#include <brotli/decode.h>

#include <array>
#include <utility>

#include "base/text.hpp"

namespace quillet::shell {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 22> kMimeTypes{{
    {"html", "text/html"},       {"htm", "text/html"},
    {"js", "text/javascript"},   {"mjs", "text/javascript"},
    {"css", "text/css"},         {"json", "application/json"},
    {"map", "application/json"}, {"webmanifest", "application/manifest+json"},
    {"svg", "image/svg+xml"},    {"png", "image/png"},
    {"jpg", "image/jpeg"},       {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},        {"webp", "image/webp"},
    {"ico", "image/x-icon"},     {"woff", "font/woff"},
    {"woff2", "font/woff2"},     {"ttf", "font/ttf"},
    {"otf", "font/otf"},         {"wasm", "application/wasm"},
    {"txt", "text/plain"},       {"xml", "application/xml"},
}};

}  // namespace

// Only the last path segment is searched for a dot, so "/v1.2/readme" has no extension. A name
// without one, or ending in a dot, gets the generic binary type.
std::string_view mime_type_for(std::string_view path) {
  const auto slash = path.find_last_of('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.find_last_of('.');
  if (dot == std::string_view::npos || dot + 1 == name.size()) return "application/octet-stream";
  const std::string_view ext = name.substr(dot + 1);
  for (const auto& [known, mime] : kMimeTypes) {
    if (iequals_ascii(known, ext)) return mime;
  }
  return "application/octet-stream";
}

Result<std::string> asset_path_for_request(std::string_view request_path) {
  // The query and fragment are cut off before decoding, so an escaped "%3F" stays part of the file
  // name.
  const auto end = request_path.find_first_of("?#");
  if (end != std::string_view::npos) request_path = request_path.substr(0, end);
  if (request_path.empty() || request_path.front() != '/') return fail("not an absolute path");
  auto decoded = percent_decode(request_path, /*strict=*/true);
  if (!decoded) return fail("bad percent escape");
  const std::string& path = *decoded;
  // Segments are checked after decoding so that "%2e%2e" cannot climb either.
  size_t start = 1;
  // The walk starts after the leading slash, and `<=` admits the empty segment after a trailing
  // one. "/a/%2e%2e/b" has become "/a/../b" by now and fails at its second segment.
  while (start <= path.size()) {
    const auto next = path.find('/', start);
    const auto segment =
        std::string_view(path).substr(start, next == std::string::npos ? std::string::npos : next - start);
    if (segment == "..") return fail("path climbs out of the page");
    if (segment.find('\0') != std::string_view::npos) return fail("path holds a NUL byte");
    if (next == std::string::npos) break;
    start = next + 1;
  }
  // Only the root stands for the index page; "/docs/" is looked up literally.
  if (path == "/") return std::string("/index.html");
  return path;
}

// The match is exact, including letter case and the leading slash. The result points into the
// table and is not a copy.
const EmbeddedFile* AssetMap::find(std::string_view path) const {
  for (size_t i = 0; i < m_table.count; ++i) {
    if (path == m_table.files[i].path) return &m_table.files[i];
  }
  return nullptr;
}

Result<Asset> AssetMap::load(std::string_view request_path) const {
  auto path = asset_path_for_request(request_path);
  if (!path) return fail(path.error());
  // The lookup uses the cleaned path, so a request for "/" finds "/index.html" and is typed as
  // HTML.
  const EmbeddedFile* file = find(*path);
  if (file == nullptr) return fail("not found: " + *path);
  auto bytes = brotli_decompress(file->data, file->size, file->plain_size);
  if (!bytes) return fail(bytes.error());
  return Asset{std::move(*bytes), std::string(mime_type_for(*path))};
}

Result<std::string> brotli_decompress(const unsigned char* data, size_t size, size_t plain_size) {
  std::string out(plain_size, '\0');
  // `decoded` goes in as the buffer's capacity and comes out as the number of bytes written. Data
  // that needs more than plain_size makes the call itself fail; data that yields less is caught by
  // the comparison after it.
  size_t decoded = plain_size;
  // An empty output buffer still needs a valid pointer.
  uint8_t empty = 0;
  uint8_t* dest = plain_size == 0 ? &empty : reinterpret_cast<uint8_t*>(out.data());
  if (BrotliDecoderDecompress(size, data, &decoded, dest) != BROTLI_DECODER_RESULT_SUCCESS) {
    return fail("corrupt embedded asset");
  }
  if (decoded != plain_size) return fail("embedded asset has the wrong size");
  return out;
}

}  // namespace quillet::shell
