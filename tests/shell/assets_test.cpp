/*
 * Checks that files embedded in the program can be found by request path, unpacked and given the
 * right type. An AssetMap over a fixture table is compared with the same files on disk: find()
 * gives the stored entry with its compressed bytes and both sizes, and load() goes from a request
 * to the plain bytes and MIME type. Path decoding, type lookup and decompression are also tested
 * on their own, mainly for the input they must refuse.
 */
#include "shell/assets.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace quillet::shell {
// Declared outside the unnamed namespace, where it would name a different object, and with extern,
// since a const at namespace scope is otherwise local to its own source file.
extern const EmbeddedTable kFixtureAssets;
}

namespace quillet::shell {
namespace {

std::string read_disk(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

TEST(ShellAssets, every_embedded_file_comes_back_byte_for_byte) {
  const std::filesystem::path root = QUILLET_FIXTURE_SITE;
  const AssetMap map(kFixtureAssets);
  size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    // Appended rather than "/" + ...: g++ 12 at -O3 warns falsely (-Wrestrict) on that form.
    std::string path(1, '/');
    // generic_string() uses forward slashes on every platform, as the paths in the table do.
    path += entry.path().lexically_relative(root).generic_string();
    const EmbeddedFile* file = map.find(path);
    ASSERT_NE(file, nullptr) << path;
    auto asset = map.load(path);
    ASSERT_TRUE(asset) << path << ": " << asset.error();
    EXPECT_EQ(asset->bytes, read_disk(entry.path())) << path;
  }
  // The loop shows that each file on disk is in the map; equal counts show that the map holds
  // nothing more.
  EXPECT_EQ(map.size(), files);
}

TEST(ShellAssets, stored_bytes_are_compressed) {
  const AssetMap map(kFixtureAssets);
  const EmbeddedFile* noise = map.find("/assets/noise.bin");
  const EmbeddedFile* html = map.find("/index.html");
  ASSERT_NE(noise, nullptr);
  ASSERT_NE(html, nullptr);
  // The first byte of an uncompressed HTML file would be '<'; brotli output is smaller for text.
  EXPECT_LT(html->size, html->plain_size);
  EXPECT_EQ(noise->plain_size, 3256u);
}

TEST(ShellAssets, requests_map_to_assets_with_their_type) {
  const AssetMap map(kFixtureAssets);
  struct Case {
    const char* request;
    const char* mime;
  };
  // A query or fragment is cut off and %20 decoded before the lookup, and "/" stands for
  // /index.html.
  const Case cases[] = {
      {"/", "text/html"},
      {"/index.html", "text/html"},
      {"/assets/app-1.js?v=3", "text/javascript"},
      {"/assets/style.css#top", "text/css"},
      {"/assets/with%20space/data.json", "application/json"},
      {"/assets/empty.txt", "text/plain"},
      {"/assets/noise.bin", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    auto asset = map.load(c.request);
    ASSERT_TRUE(asset) << c.request << ": " << asset.error();
    EXPECT_EQ(asset->mime, c.mime) << c.request;
  }
  // An empty file is a successful load with no bytes, not a missing asset.
  EXPECT_EQ(map.load("/assets/empty.txt")->bytes, "");
}

TEST(ShellAssets, requests_outside_the_map_are_refused) {
  const AssetMap map(kFixtureAssets);
  // "/../index.html" is refused although tidying the path would lead to an existing asset, and so
  // is its encoded form. Folders, other letter case, a missing first slash and broken escapes find
  // nothing either.
  for (const char* request : {"/missing.js", "/assets", "/assets/", "/INDEX.HTML", "", "index.html", "/../index.html",
                              "/assets/%2e%2e/index.html", "/assets/..", "/%zz", "/%4", "/a%00b", "//index.html"}) {
    EXPECT_FALSE(map.load(request)) << request;
  }
}

TEST(ShellAssets, request_paths_are_decoded_and_checked) {
  struct Case {
    const char* request;
    const char* path;  // nullptr: refused
  };
  // Only the form of the path is judged here, so the files need not exist. ".." is refused as a
  // whole segment, after decoding, which is why "/a..b.js" passes and "/a/%2E%2E/x" does not. A
  // "." segment is kept as it stands.
  const Case cases[] = {
      {"/", "/index.html"},       {"/?x=1", "/index.html"},
      {"/a%20b.js", "/a b.js"},   {"/caf%C3%A9.js", "/caf\xc3\xa9.js"},
      {"/a/./b.js", "/a/./b.js"}, {"/a..b.js", "/a..b.js"},
      {"/../x", nullptr},         {"/a/%2E%2E/x", nullptr},
      {"relative.js", nullptr},   {"/bad%g0", nullptr},
      {"/nul%00", nullptr},
  };
  for (const auto& c : cases) {
    auto path = asset_path_for_request(c.request);
    if (c.path == nullptr) {
      EXPECT_FALSE(path) << c.request;
    } else {
      ASSERT_TRUE(path) << c.request << ": " << path.error();
      EXPECT_EQ(*path, c.path);
    }
  }
}

TEST(ShellAssets, mime_types_by_extension) {
  struct Case {
    const char* path;
    const char* mime;
  };
  // The text after the last dot of the last segment decides, in any letter case: x.js.map is JSON,
  // and the dot in /dir.js/file does not count.
  const Case cases[] = {
      {"/index.html", "text/html"},
      {"/a.JS", "text/javascript"},
      {"/m.mjs", "text/javascript"},
      {"/s.css", "text/css"},
      {"/i.svg", "image/svg+xml"},
      {"/f.woff2", "font/woff2"},
      {"/p.png", "image/png"},
      {"/w.wasm", "application/wasm"},
      {"/x.js.map", "application/json"},
      {"/noext", "application/octet-stream"},
      {"/dir.js/file", "application/octet-stream"},
      {"/trailing.", "application/octet-stream"},
      {"/a.tar.gz", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(mime_type_for(c.path), c.mime) << c.path;
}

TEST(ShellAssets, corrupt_or_mis_sized_data_is_refused) {
  const AssetMap map(kFixtureAssets);
  const EmbeddedFile* html = map.find("/index.html");
  ASSERT_NE(html, nullptr);
  EXPECT_TRUE(brotli_decompress(html->data, html->size, html->plain_size));
  // The plain size has to match exactly: one byte less or more fails, just as a stream cut in half
  // does.
  EXPECT_FALSE(brotli_decompress(html->data, html->size, html->plain_size - 1));
  EXPECT_FALSE(brotli_decompress(html->data, html->size, html->plain_size + 1));
  EXPECT_FALSE(brotli_decompress(html->data, html->size / 2, html->plain_size));
  const unsigned char junk[] = {0xff, 0xff, 0xff, 0xff, 0x00, 0x13};
  EXPECT_FALSE(brotli_decompress(junk, sizeof junk, 10));
}

}  // namespace
}  // namespace quillet::shell
