#pragma once
// What the package's directory, whole-entry reads and streams share inside the archive reader.

#include <zip.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "tpk/tpk_archive.hpp"

namespace quillet::archive_detail {

// The archive library's text for one of its error codes.
std::string zip_code_text(int code);

// Where an entry's data (`on_file` bytes of them) begin, after checking that the local header is
// the entry's.
std::optional<uint64_t> entry_data_offset(const TpkArchive& archive, uint64_t index, std::string_view name,
                                          uint64_t on_file);

// Inflated data arrive in pieces of this size into a buffer of the declared size, whose pages
// are touched only as data fill them: a false declared size costs no more than the real data.
inline constexpr uint64_t kReadPiece = 4 * 1024 * 1024;

// A buffer for `size` bytes. A borrowed buffer too small is let go first: growing it would hold
// the old and the new allocation at once.
void size_buffer(Bytes& buffer, uint64_t size);

// The entry's directory record, after the size checks every read shares.
Result<zip_stat_t> checked_stat(TpkArchive& archive, uint64_t index, const std::string& shown, uint64_t max_bytes);

bool is_stored(const zip_stat_t& stat);
// Deflated, unencrypted and with a known checksum: inflated by us rather than the library.
bool is_plain_deflate(const zip_stat_t& stat);

}  // namespace quillet::archive_detail
