#pragma once
// Small tile packages built in code: a ZIP writer over libzip, conf.xml text and
// compact-cache bundles with chosen slots.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "lib/convert_state.hpp"
#include "lib/progress.hpp"
#include "support/recording_sink.hpp"
#include "support/temp_dir.hpp"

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

// A compact cache V2 bundle: 64-byte header (record count and other optional fields left 0, as
// real packages do), 16384 eight-byte row-major entries, each tile after its 4-byte length.
std::string make_v2_bundle(const std::vector<SlotTile>& tiles);

// An index entry of a V2 bundle, for tests that point one somewhere on purpose.
void set_v2_entry(std::string& bundle, uint32_t slot, uint64_t offset, uint32_t size);

struct RootJsonOptions {
  std::string storage_format = "esriMapCacheStorageModeCompactV2";
  std::string format = "PNG";
  uint32_t cols = 256;
  uint32_t rows = 256;
  int64_t wkid = 102100;
  int64_t latest_wkid = 3857;
  std::pair<double, double> origin{-20037508.342787, 20037508.342787};
  std::vector<std::pair<uint32_t, double>> lods;  // level, resolution
  std::string bundles_path = "./tile";
};

// Levels lo..hi with the resolutions of web zooms lo + shift .. hi + shift.
std::vector<std::pair<uint32_t, double>> web_lods(uint32_t lo, uint32_t hi, uint32_t shift = 0);
std::string root_json(const RootJsonOptions& options);

// Every entry of a ZIP archive read with the archive library directly (not through the reader
// under test), by name.
std::map<std::string, std::string> read_zip_entries(const std::filesystem::path& path);

// The tiles a V2 bundle's index names, decoded straight from the format description, keyed
// (zoom, column, row from the north).
using TileKey = std::tuple<int64_t, int64_t, int64_t>;
void add_v2_index_tiles(const std::string& bundle, int64_t zoom, std::map<TileKey, std::string>& out);

// A tile of the given format with a marker byte, so tests can tell tiles apart.
std::string png_tile(uint8_t marker, size_t size = 64);
std::string jpeg_tile(uint8_t marker, size_t size = 64);

// Adds "<prefix>_alllayers/L<level>/<file>.bundle" and its ".bundlx".
void add_bundle(std::vector<ZipEntry>& entries, const std::string& folder, const std::string& file,
                const BundlePair& pair, bool deflate = false);

// A scratch folder removed when the object goes away.
using TempDir = test::TempDir;

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& data);

// A job to run a package read with: its events recorded, its cancel requests in `state`.
struct JobRun {
  test::RecordingSink sink;
  ConvertState state;
  JobContext job{"job-1", sink, state};

  // Requests the job's cancel as its `events`-th event is sent.
  void cancel_after(std::size_t events);
};

}  // namespace quillet::testing
