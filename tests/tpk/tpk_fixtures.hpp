#pragma once
// Small tile packages built in code: a ZIP writer over libzip, conf.xml text and
// compact-cache bundles with chosen slots.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillet::testing {

struct ZipEntry {
  std::string name;  // stored bytes, not necessarily UTF-8
  std::string data;
  bool deflate = false;
};

// Writes the entries in order; names are stored as given, without the UTF-8 flag for non-ASCII.
void write_zip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries);

struct ConfOptions {
  std::optional<std::string> storage_format = "esriMapCacheStorageModeCompact";
  std::optional<std::string> tile_cols = "256";
  std::optional<std::string> wkid = "102100";
  std::optional<std::pair<std::string, std::string>> origin =
      std::pair<std::string, std::string>{"-20037508.342787", "20037508.342787"};
  std::vector<std::pair<std::string, std::string>> levels;  // LevelID, Resolution texts
};

// Standard web-map levels lo..hi as LODInfo texts.
std::vector<std::pair<std::string, std::string>> web_levels(uint32_t lo, uint32_t hi);
std::string conf_xml(const ConfOptions& options);

struct SlotTile {
  uint32_t slot;
  std::string data;
};

struct BundlePair {
  std::string index;
  std::string bundle;
};

// A version 1 index (16-byte header, 16384 five-byte slots, 16-byte footer) and its bundle.
BundlePair make_bundle(const std::vector<SlotTile>& tiles);

// A tile of the given format with a marker byte, so tests can tell tiles apart.
std::string png_tile(uint8_t marker, size_t size = 64);
std::string jpeg_tile(uint8_t marker, size_t size = 64);

// Adds "<prefix>_alllayers/L<level>/<file>.bundle" and its ".bundlx".
void add_bundle(std::vector<ZipEntry>& entries, const std::string& folder, const std::string& file,
                const BundlePair& pair, bool deflate = false);

// A scratch folder removed when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  const std::filesystem::path& path() const { return m_path; }
  std::filesystem::path operator/(const std::string& name) const { return m_path / name; }

 private:
  std::filesystem::path m_path;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& data);

}  // namespace quillet::testing
