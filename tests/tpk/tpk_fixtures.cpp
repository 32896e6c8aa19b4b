/*
 * Builds small tile packages for tests and takes them apart again. The bundle makers lay tiles out
 * as byte strings through put_le, add_bundle turns an index and bundle pair into ZIP entries, and
 * write_zip stores entries on disk, while conf_xml and root_json supply configuration text.
 * add_v2_index_tiles decodes the layout that make_v2_bundle writes, so those two must change
 * together.
 */
#include "tpk_fixtures.hpp"

#include <zip.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <locale>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "base/text.hpp"

namespace quillet::testing {

void write_zip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries) {
  if (entries.empty()) {
    // libzip writes no file for an empty archive: an end-of-central-directory record alone.
    write_file(path, std::string("PK\x05\x06", 4) + std::string(18, '\0'));
    return;
  }
  int code = 0;
  zip_t* archive = zip_open(path_utf8(path).c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (archive == nullptr) throw std::runtime_error("zip_open failed");
  for (const ZipEntry& entry : entries) {
    // The final 0 leaves the buffer owned by the caller. libzip reads it in zip_close, so the
    // entries must stay alive until then.
    zip_source_t* source = zip_source_buffer(archive, entry.data.data(), entry.data.size(), 0);
    const zip_int64_t index = zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_OVERWRITE | ZIP_FL_ENC_GUESS);
    if (index < 0) throw std::runtime_error(std::string("zip_file_add: ") + zip_strerror(archive));
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), entry.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE,
                             0);
  }
  if (zip_close(archive) != 0) throw std::runtime_error(std::string("zip_close: ") + zip_strerror(archive));
}

// Each level halves the resolution: level 0 gives 156543.03392804097, level 1 gives
// 78271.51696402048. If lo is above hi the list is empty.
std::vector<std::pair<std::string, std::string>> web_levels(uint32_t lo, uint32_t hi) {
  std::vector<std::pair<std::string, std::string>> levels;
  for (uint32_t level = lo; level <= hi; ++level) {
    std::ostringstream resolution;
    // The classic locale keeps the decimal point a dot, and 17 digits let the text read back as
    // the same double.
    resolution.imbue(std::locale::classic());
    resolution.precision(17);
    resolution << std::ldexp(156543.03392804097, -static_cast<int>(level));
    levels.emplace_back(std::to_string(level), resolution.str());
  }
  return levels;
}

// An unset option drops its whole element. Texts go in unescaped, and LatestWKID and TileRows stay
// fixed whatever wkid and tile_cols say.
std::string conf_xml(const ConfOptions& o) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n"
      "<CacheInfo xsi:type=\"typens:CacheInfo\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
      "xmlns:typens=\"http://www.esri.com/schemas/ArcGIS/10.1\">\n<TileCacheInfo xsi:type=\"typens:TileCacheInfo\">\n";
  if (o.wkid) xml += "<SpatialReference><WKID>" + *o.wkid + "</WKID><LatestWKID>3857</LatestWKID></SpatialReference>\n";
  if (o.origin) xml += "<TileOrigin><X>" + o.origin->first + "</X><Y>" + o.origin->second + "</Y></TileOrigin>\n";
  if (o.tile_cols) xml += "<TileCols>" + *o.tile_cols + "</TileCols><TileRows>256</TileRows>\n";
  xml += "<LODInfos>\n";
  for (const auto& [id, resolution] : o.levels) {
    xml += "<LODInfo xsi:type=\"typens:LODInfo\"><LevelID>" + id + "</LevelID><Scale>1</Scale><Resolution>" +
           resolution + "</Resolution></LODInfo>\n";
  }
  xml += "</LODInfos>\n</TileCacheInfo>\n<TileImageInfo><CacheTileFormat>PNG</CacheTileFormat></TileImageInfo>\n";
  if (o.storage_format) {
    xml += "<CacheStorageInfo><StorageFormat>" + *o.storage_format +
           "</StorageFormat><PacketSize>128</PacketSize>"
           "</CacheStorageInfo>\n";
  }
  xml += "</CacheInfo>\n";
  return xml;
}

namespace {
// Overwrites bytes in place, lowest first, so the string must already reach at + bytes. For
// example, 300 in 4 bytes becomes 2C 01 00 00.
void put_le(std::string& out, size_t at, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out[at + static_cast<size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xFF);
}
}  // namespace

// An index slot holds the 5-byte offset of the tile's length field, not of its data. The first
// tile lands at 60, and slot 2 is written at 16 + 5 * 2 = 26. Slots must stay below 16384; a
// repeated slot points to the later tile.
BundlePair make_bundle(const std::vector<SlotTile>& tiles) {
  BundlePair pair;
  pair.index.assign(16 + 5 * 16384 + 16, '\0');
  pair.bundle.assign(60, '\0');  // header, never read
  for (const SlotTile& tile : tiles) {
    const uint64_t offset = pair.bundle.size();
    pair.bundle.append(4, '\0');
    put_le(pair.bundle, offset, tile.data.size(), 4);
    pair.bundle += tile.data;
    put_le(pair.index, 16 + 5 * size_t{tile.slot}, offset, 5);
  }
  return pair;
}

std::string make_v2_bundle(const std::vector<SlotTile>& tiles) {
  std::string bundle(64 + 8 * 16384, '\0');
  put_le(bundle, 0, 3, 4);           // version
  put_le(bundle, 12, 5, 4);          // offset width
  put_le(bundle, 32, 40, 8);         // where the index description starts
  // 131092 is the 131072-byte index plus the 20 header bytes from 44 to 63.
  put_le(bundle, 40, 131092, 4);     // its size
  put_le(bundle, 60, 8 * 16384, 4);  // index size
  for (const SlotTile& tile : tiles) {
    bundle.append(4, '\0');
    put_le(bundle, bundle.size() - 4, tile.data.size(), 4);
    // The length field is already appended, so the entry points past it at the data: the first
    // tile's offset is 131136 + 4 = 131140.
    set_v2_entry(bundle, tile.slot, bundle.size(), static_cast<uint32_t>(tile.data.size()));
    bundle += tile.data;
  }
  put_le(bundle, 24, bundle.size(), 8);
  return bundle;
}

// Packs the offset into the low 40 bits and the size into the 24 above, so offset must be below
// 2^40 and size below 2^24. Size 0 makes add_v2_index_tiles skip the slot.
void set_v2_entry(std::string& bundle, uint32_t slot, uint64_t offset, uint32_t size) {
  put_le(bundle, 64 + 8 * size_t{slot}, offset | (uint64_t{size} << 40), 8);
}

// The shift changes the resolution, not the level number: level 0 with shift 2 gets 156543.03 / 4,
// about 39135.76.
std::vector<std::pair<uint32_t, double>> web_lods(uint32_t lo, uint32_t hi, uint32_t shift) {
  std::vector<std::pair<uint32_t, double>> lods;
  for (uint32_t level = lo; level <= hi; ++level) {
    lods.emplace_back(level, std::ldexp(156543.03392804097, -static_cast<int>(level + shift)));
  }
  return lods;
}

std::string root_json(const RootJsonOptions& o) {
  std::ostringstream out;
  out.imbue(std::locale::classic());
  out.precision(17);
  out << R"({"name":"t","tileBundlesPath":")" << o.bundles_path << R"(","storageInfo":{"storageFormat":")"
      << o.storage_format << R"(","packetSize":128},"tileImageInfo":{"format":")" << o.format
      << R"(","compressionQuality":75},"tileInfo":{"rows":)" << o.rows << R"(,"cols":)" << o.cols
      << R"(,"dpi":96,"origin":{"x":)" << o.origin.first << R"(,"y":)" << o.origin.second
      << R"(},"spatialReference":{"wkid":)" << o.wkid << R"(,"latestWkid":)" << o.latest_wkid << R"(},"lods":[)";
  for (size_t i = 0; i < o.lods.size(); ++i) {
    out << (i == 0 ? "" : ",") << R"({"level":)" << o.lods[i].first << R"(,"resolution":)" << o.lods[i].second
        << R"(,"scale":1})";
  }
  out << "]},\"minLOD\":0,\"maxLOD\":0}";
  return out.str();
}

std::map<std::string, std::string> read_zip_entries(const std::filesystem::path& path) {
  std::map<std::string, std::string> out;
  int code = 0;
  zip_t* archive = zip_open(path_utf8(path).c_str(), ZIP_RDONLY, &code);
  if (archive == nullptr) throw std::runtime_error("zip_open failed");
  // Entries that can't be opened or read in full are left out of the map.
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    zip_stat_t st;
    if (zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &st) != 0) continue;
    std::string data(st.size, '\0');
    zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
    if (file == nullptr) continue;
    if (zip_fread(file, data.data(), data.size()) == static_cast<zip_int64_t>(data.size())) out[st.name] = data;
    zip_fclose(file);
  }
  zip_discard(archive);
  return out;
}

// Replaces tiles already in out under the same key. Column and row count from this bundle's own
// corner: slot 130 is column 130 % 128 = 2, row 130 / 128 = 1. The bundle must hold the full
// 131136 bytes of header and index.
void add_v2_index_tiles(const std::string& bundle, int64_t zoom, std::map<TileKey, std::string>& out) {
  auto le = [&](size_t at) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(bundle[at + static_cast<size_t>(i)]);
    return v;
  };
  for (size_t slot = 0; slot < 16384; ++slot) {
    const uint64_t entry = le(64 + 8 * slot);
    const uint64_t size = entry >> 40;
    if (size == 0) continue;
    out[{zoom, static_cast<int64_t>(slot % 128), static_cast<int64_t>(slot / 128)}] =
        bundle.substr(entry & ((uint64_t{1} << 40) - 1), size);
  }
}

// Marker bytes fill everything after the 8-byte signature, 56 of them at the default size. A size
// below 8 cuts the signature short.
std::string png_tile(uint8_t marker, size_t size) {
  std::string data = "\x89PNG\r\n\x1a\n";
  data.resize(size, static_cast<char>(marker));
  return data;
}

std::string jpeg_tile(uint8_t marker, size_t size) {
  std::string data = "\xFF\xD8\xFF\xE0";
  data.resize(size, static_cast<char>(marker));
  return data;
}

// The names are joined as they are, so folder must bring its own trailing slash.
void add_bundle(std::vector<ZipEntry>& entries, const std::string& folder, const std::string& file,
                const BundlePair& pair, bool deflate) {
  entries.push_back({folder + file + ".bundle", pair.bundle, deflate});
  entries.push_back({folder + file + ".bundlx", pair.index, deflate});
}

// A missing file gives an empty string, the same as an empty file.
std::string read_file(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return {};
  std::string data(static_cast<size_t>(size), '\0');
  std::ifstream in(path, std::ios::binary);
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  return data;
}

void write_file(const std::filesystem::path& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// The shared pointer keeps the lambda copyable, which a std::atomic held directly would not, and
// copies share one count. Testing for equality requests the cancel once, not on each later event.
// The lambda holds this, so the JobRun must stay in place while events arrive.
void JobRun::cancel_after(std::size_t events) {
  sink.on_event = [this, events, seen = std::make_shared<std::atomic<std::size_t>>(0)](const test::SeenEvent&) {
    if (++*seen == events) state.request_cancel(job.id);
  };
}

}  // namespace quillet::testing
