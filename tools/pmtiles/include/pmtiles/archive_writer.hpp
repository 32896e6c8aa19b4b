#pragma once
// The archive's writer, whatever the tiles come from: one copy of each content, contents in
// the order of their first tile by id, runs of one content folded, directories, header and
// metadata, then the file closed.
//
// A source gives its tiles one of two ways. Streamed: add_tile with the bytes, in any order;
// each new content goes to a spill file beside the archive and is copied into place at the
// end. Read twice (the MBTiles packer): the first reading's ids, lengths and hashes, then the
// bytes of each content written at the place the writer gives it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "pmtiles/format.hpp"
#include "pmtiles/tile_id.hpp"
#include "pmtiles/tile_kind.hpp"
#include "pmtiles/tileset_info.hpp"

namespace quillet::pmtiles {

class OutputFile;
class GatheredWrites;

// The zoom levels to keep; an unset bound keeps every level on that side.
struct ZoomFilter {
  std::optional<std::uint32_t> min;
  std::optional<std::uint32_t> max;
  bool active() const { return min.has_value() || max.has_value(); }
  bool keeps(std::uint32_t z) const { return z >= min.value_or(0) && z <= max.value_or(kMaxZoom); }
};

struct ConvertSummary {
  Header header;
  std::size_t leaf_directories = 0;
};

// What the source says of its tile set, as MBTiles metadata rows: every row in order, and the
// three the header takes from.
struct TilesetRows {
  std::optional<std::string> format_row;
  std::optional<std::string> bounds_row;
  std::optional<std::string> center_row;
  MetadataRows metadata;
};

struct WriterOptions {
  std::filesystem::path input;   // named in failures about the tiles
  std::filesystem::path output;  // named in failures to write
  ZoomFilter zoom;
  // Problems with the input that do not stop the archive, one sentence each, without digits.
  std::function<void(const std::string& text)> warning;
  // The share done of the writer's own closing work (copying streamed contents, directories).
  std::function<void(double fraction)> progress;
  // Asked between steps of that work; true stops it with "cancelled".
  std::function<bool()> cancelled;
  // Reads bytes of the source back, for tiles added with add_tile_from: those are not spilled.
  std::function<Status(std::uint64_t at, std::span<std::uint8_t> out)> read_source = nullptr;
};

// A content's 96 bits of hash: equal length and hash are taken as equal bytes (at 10^9 distinct
// contents a false match is below one chance in 10^10).
struct ContentHash {
  std::uint64_t low = 0;
  std::uint32_t high = 0;
};
ContentHash hash_content(std::span<const std::uint8_t> bytes);

class ArchiveWriter {
 public:
  explicit ArchiveWriter(WriterOptions options);
  ArchiveWriter(const ArchiveWriter&) = delete;
  ArchiveWriter& operator=(const ArchiveWriter&) = delete;
  // Removes the spill file; the archive's temp file is its caller's.
  ~ArchiveWriter();

  // Creates the temp file (and, when streaming, its spill file beside it).
  Status create(const std::filesystem::path& temp_path);
  bool created() const { return m_created; }

  // Streamed: one tile, bytes copied. A later tile at the same place replaces an earlier one;
  // an empty one is left out; one outside the zoom filter is dropped.
  Status add_tile(TileCoord coord, std::span<const std::uint8_t> bytes);
  // The same for bytes the source holds unchanged at `source_at`: with a read_source they are
  // read there again at the end instead of being spilled.
  Status add_tile_from(TileCoord coord, std::span<const std::uint8_t> bytes, std::uint64_t source_at);

  // Read twice, first reading: per row in reading order its tile id, length and hash, with
  // Entry::offset the hash's low bits and run_length the row's place in the reading.
  Status take_rows(std::vector<Entry> rows, std::vector<std::uint32_t> hash_high);

  // Read twice, second reading: for each row the entry it became (kNoEntry for a row that was
  // replaced or empty), and whether its bytes are to be written (the first row of each content).
  static constexpr std::uint32_t kNoEntry = 0xffffffffu;
  struct CopyPlan {
    std::vector<std::uint32_t> entry_of_row;
    std::vector<bool> wanted;
  };
  CopyPlan copy_plan(std::size_t rows);
  const Entry& entry(std::uint32_t k) const { return m_entries[k]; }
  // The length of entry k's bytes, and where in the file they go.
  std::size_t length_of(std::uint32_t k) const;
  std::uint64_t place_of(std::uint32_t k) const;
  // Tallies the kind of entry k's content, counted once per tile that shows it.
  void tally(std::uint32_t k, std::span<const std::uint8_t> bytes, KindTally& kinds) const;
  void add_kinds(const KindTally& kinds);
  OutputFile& file();

  // Header, metadata and directories; closes the temp file.
  Result<ConvertSummary> finish(TilesetRows rows);

 private:
  Status add(TileCoord coord, std::span<const std::uint8_t> bytes, std::optional<std::uint64_t> source_at);
  Status settle();
  void place();
  Status copy_streamed();
  void fold_runs();
  std::uint32_t holder_of(std::size_t k) const;
  void warn(const std::string& text) const;
  Status write_failure(const std::string& what) const;
  Status nothing_in_range() const;

  WriterOptions m_options;
  std::unique_ptr<OutputFile> m_out;
  bool m_created = false;
  bool m_streamed = false;
  std::filesystem::path m_temp_path;
  std::filesystem::path m_spill_path;
  std::unique_ptr<OutputFile> m_spill;
  // Until the contents are placed: per row its id, hash low bits in offset, length, and row in run_length.
  std::vector<Entry> m_entries;
  std::vector<std::uint32_t> m_hash_high;
  // Streamed rows: where each row's bytes lie in the spill file.
  std::vector<std::uint64_t> m_spill_at;
  bool m_reads_source = false;
  // Placed contents the source holds: their hash's low bits, checked when they are read back.
  std::vector<std::uint64_t> m_source_hash;
  // Streamed contents already spilled: the hash's low bits to the first row that carried them.
  std::unique_ptr<class SpillIndex> m_spilled;
  std::uint64_t m_spill_end = 0;
  std::optional<std::uint32_t> m_lowest_seen;
  std::optional<std::uint32_t> m_highest_seen;
  std::uint64_t m_data_length = 0;
  std::uint64_t m_contents = 0;
  Bounds m_max_extent;
  KindTally m_kinds;
};

}  // namespace quillet::pmtiles
