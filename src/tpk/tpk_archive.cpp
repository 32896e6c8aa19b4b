#include "tpk/tpk_archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "lib/text.hpp"

namespace quillet {
namespace {

std::string zip_code_text(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

// Reads start with a buffer sized from the compressed size and grow only as real data
// arrive, so a false declared size costs no more memory than the data themselves.
constexpr uint64_t kInitialReadRatio = 16;
constexpr uint64_t kMinInitialRead = 1024 * 1024;

}  // namespace

TpkArchive::TpkArchive(zip* archive, uint64_t file_size) : m_zip(archive), m_file_size(file_size) {}

TpkArchive::TpkArchive(TpkArchive&& other) noexcept
    : m_zip(std::exchange(other.m_zip, nullptr)),
      m_file_size(other.m_file_size),
      m_names(std::move(other.m_names)),
      m_by_name(std::move(other.m_by_name)) {}

TpkArchive& TpkArchive::operator=(TpkArchive&& other) noexcept {
  if (this != &other) {
    if (m_zip != nullptr) zip_discard(m_zip);
    m_zip = std::exchange(other.m_zip, nullptr);
    m_file_size = other.m_file_size;
    m_names = std::move(other.m_names);
    m_by_name = std::move(other.m_by_name);
  }
  return *this;
}

TpkArchive::~TpkArchive() {
  // Opened read-only: nothing to write back, so discard rather than close.
  if (m_zip != nullptr) zip_discard(m_zip);
}

std::optional<uint64_t> TpkArchive::find(std::string_view raw_name) const {
  auto it = m_by_name.find(std::string(raw_name));
  if (it == m_by_name.end()) return std::nullopt;
  return it->second;
}

Result<TpkArchive> open_tpk(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    return fail("can't open " + path_to_text(path) + ": " + std::strerror(err));
  }
  struct stat info {};
  const uint64_t size = ::fstat(fd, &info) == 0 ? static_cast<uint64_t>(info.st_size) : 0;

  int code = 0;
  zip_t* archive = zip_fdopen(fd, ZIP_RDONLY, &code);
  if (archive == nullptr) {
    ::close(fd);  // zip_fdopen takes the descriptor only when it succeeds
    return fail(quillet::curly_quoted(display_name(path)) + " isn't a readable .tpk (zip): " + zip_code_text(code));
  }
  TpkArchive result(archive, size);
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  result.m_names.reserve(static_cast<size_t>(std::max<zip_int64_t>(count, 0)));
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    std::string stored = name != nullptr ? name : "";
    result.m_by_name.emplace(stored, static_cast<uint64_t>(i));
    result.m_names.push_back(std::move(stored));
  }
  return result;
}

std::optional<std::string> find_conf_xml(const TpkArchive& archive) {
  std::optional<std::string> first;
  for (const std::string& name : archive.entry_names()) {
    const std::string lowered = unicode_lower(name);
    if (lowered != "conf.xml" && !lowered.ends_with("/conf.xml")) continue;
    if (lowered.find("layers/") != std::string::npos) return name;
    if (!first) first = name;
  }
  return first;
}

namespace {

Result<UncheckedEntry> read_entry(TpkArchive& archive, std::string_view name, uint64_t max_bytes, bool defer_check,
                                  Bytes&& reuse) {
  const std::string shown = utf8_lossy(name);
  const auto index = archive.find(name);
  if (!index) return fail("missing entry in .tpk: " + shown);
  auto refuse = [&](const std::string& why) { return fail("reading " + shown + ": " + why); };

  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(archive.handle(), *index, ZIP_FL_ENC_RAW, &stat) != 0) {
    return refuse(zip_strerror(archive.handle()));
  }
  if ((stat.valid & ZIP_STAT_SIZE) == 0 || (stat.valid & ZIP_STAT_COMP_SIZE) == 0) {
    return refuse("the archive does not give the entry's size");
  }
  const uint64_t declared = stat.size;
  const uint64_t packed = stat.comp_size;
  if (packed > archive.file_size()) {
    return refuse("its compressed size (" + std::to_string(packed) + " bytes) is larger than the package");
  }
  if (declared > max_bytes) {
    return refuse("its size (" + std::to_string(declared) + " bytes) is more than the " +
                  std::to_string(max_bytes) + " bytes allowed for it");
  }
  if (declared > packed * kMaxDeflateRatio + kRatioSlack) {
    return refuse("its declared size (" + std::to_string(declared) + " bytes) is impossible for " +
                  std::to_string(packed) + " compressed bytes");
  }

  // A stored entry read raw is its data; its checksum is then left to the caller.
  const bool raw = defer_check && (stat.valid & ZIP_STAT_COMP_METHOD) != 0 && stat.comp_method == ZIP_CM_STORE &&
                   (stat.valid & ZIP_STAT_CRC) != 0 &&
                   ((stat.valid & ZIP_STAT_ENCRYPTION_METHOD) == 0 || stat.encryption_method == ZIP_EM_NONE);
  if (raw && declared != packed) {
    return refuse("its size (" + std::to_string(declared) + " bytes) differs from its stored size (" +
                  std::to_string(packed) + " bytes)");
  }
  zip_file_t* file = zip_fopen_index(archive.handle(), *index, raw ? ZIP_FL_COMPRESSED : 0);
  if (file == nullptr) return refuse(zip_strerror(archive.handle()));
  struct FileCloser {
    zip_file_t* file;
    ~FileCloser() {
      if (file != nullptr) zip_fclose(file);
    }
  } closer{file};

  Bytes data = std::move(reuse);
  data.clear();
  const uint64_t initial = std::min(declared, std::max(packed * kInitialReadRatio, kMinInitialRead));
  data.resize(static_cast<size_t>(initial));
  uint64_t got = 0;
  while (got < declared) {
    if (got == data.size()) data.resize(static_cast<size_t>(std::min(declared, got * 2)));
    const zip_int64_t n = zip_fread(file, data.data() + got, data.size() - got);
    if (n < 0) return refuse(zip_file_strerror(file));
    if (n == 0) break;
    got += static_cast<uint64_t>(n);
  }
  if (got < declared) {
    return refuse("the entry holds " + std::to_string(got) + " bytes, not the " + std::to_string(declared) +
                  " it declares");
  }
  uint8_t probe = 0;
  const zip_int64_t extra = zip_fread(file, &probe, 1);
  if (extra < 0) return refuse(zip_file_strerror(file));
  if (extra > 0) return refuse("the entry holds more data than the " + std::to_string(declared) + " bytes it declares");
  closer.file = nullptr;
  if (const int code = zip_fclose(file); code != 0) return refuse(zip_code_text(code));
  UncheckedEntry entry;
  entry.data = std::move(data);
  if (raw) entry.crc = stat.crc;
  return entry;
}

}  // namespace

Result<Bytes> read_tpk_entry(TpkArchive& archive, std::string_view name, uint64_t max_bytes) {
  auto entry = read_entry(archive, name, max_bytes, false, Bytes());
  if (!entry) return fail(std::move(entry).error());
  return std::move(entry->data);
}

Result<UncheckedEntry> read_tpk_entry_unchecked(TpkArchive& archive, std::string_view name, Bytes&& reuse) {
  return read_entry(archive, name, kNoEntryLimit, true, std::move(reuse));
}

Status verify_tpk_entry(std::string_view name, const UncheckedEntry& entry) {
  if (!entry.crc) return ok();
  uLong crc = crc32_z(0L, Z_NULL, 0);
  crc = crc32_z(crc, entry.data.data(), entry.data.size());
  if (static_cast<uint32_t>(crc) != *entry.crc) return fail("reading " + utf8_lossy(name) + ": CRC error");
  return ok();
}

}  // namespace quillet
