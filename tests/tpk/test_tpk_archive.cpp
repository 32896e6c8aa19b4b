#include <sys/stat.h>
#ifdef _WIN32
#include <windows.h>

#include "base/platform/win/wide.hpp"
#endif

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "tpk/tpk_archive.hpp"
#include "tpk_fixtures.hpp"

namespace quillet {
namespace {

using testing::TempDir;
using testing::write_zip;
using testing::ZipEntry;

#ifdef _WIN32
// Takes the wording from the system, since Windows error texts depend on its display language.
std::string missing_file_text() { return win::error_text(ERROR_FILE_NOT_FOUND); }
#else
std::string missing_file_text() { return "No such file or directory"; }
#endif

// Builds from iterators, so zero bytes in the data are kept and don't end the string.
std::string as_text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(TpkArchive, find_conf_xml_prefers_a_layers_folder_then_the_first_candidate) {
  struct Case {
    std::vector<std::string> names;
    std::optional<std::string> chosen;
  } cases[] = {
      {{"conf.xml", "v101/Layers/conf.xml"}, "v101/Layers/conf.xml"},
      {{"a/conf.xml", "b/CONF.XML"}, "a/conf.xml"},
      {{"x/myconf.xml", "v101/LAYERS/Conf.Xml", "v101/layers/conf.xml"}, "v101/LAYERS/Conf.Xml"},
      {{"v101/TPK Root Name/conf.xml", "v101/TPK Root Name/conf.cdi"}, "v101/TPK Root Name/conf.xml"},
      {{"notconf.xml", "conf.xml.bak", "conf.xml/"}, std::nullopt},
      {{}, std::nullopt},
  };
  TempDir dir;
  for (const Case& c : cases) {
    std::vector<ZipEntry> entries;
    // All entries have the same content, so the choice can rest on names and order alone.
    for (const std::string& name : c.names) entries.push_back({name, "<x/>"});
    // An empty list still writes a valid ZIP without entries, which must open. A file of zero
    // bytes is a different case and is refused further down.
    write_zip(dir / "p.tpk", entries);
    auto archive = open_tpk(dir / "p.tpk");
    ASSERT_TRUE(archive) << archive.error();
    EXPECT_EQ(find_conf_xml(*archive), c.chosen) << (c.names.empty() ? "empty archive" : c.names[0]);
  }
}

TEST(TpkArchive, entries_are_found_and_read_by_their_stored_bytes) {
  TempDir dir;
  // These bytes are not valid UTF-8 (0xB2 is a continuation byte without a lead), so any
  // conversion on the way would change the name or reject it.
  const std::string gbk_name = "v101/\xCD\xBC\xB2\xE3/conf.xml";
  const std::string big(300000, 'z');
  write_zip(
      dir / "p.tpk",
      {{gbk_name, "<gbk/>", true}, {"a\\b.txt", "backslash", false}, {"big.bin", big, true}, {"empty", "", false}});
  auto archive = open_tpk(dir / "p.tpk");
  ASSERT_TRUE(archive) << archive.error();
  // entry_names() gives names in archive order, with their bytes untouched.
  EXPECT_EQ(archive->entry_names()[0], gbk_name);
  EXPECT_EQ(find_conf_xml(*archive), gbk_name);
  struct Case {
    std::string name;
    std::string content;
  } cases[] = {{gbk_name, "<gbk/>"}, {"a\\b.txt", "backslash"}, {"big.bin", big}, {"empty", ""}};
  for (const Case& c : cases) {
    auto data = read_tpk_entry(*archive, c.name);
    ASSERT_TRUE(data) << data.error();
    EXPECT_EQ(as_text(*data), c.content);
  }
  // Each name differs from a stored one only in case, slash direction or encoding. Entry lookup
  // folds none of these, whereas find_conf_xml ignores case, so its result must be passed on
  // exactly as returned.
  for (const char* absent : {"A\\b.txt", "a/b.txt", "BIG.BIN", "v101/\xE5\x9B\xBE\xE5\xB1\x82/conf.xml"}) {
    auto data = read_tpk_entry(*archive, absent);
    ASSERT_FALSE(data);
    EXPECT_TRUE(data.error().starts_with("missing entry in .tpk: ")) << data.error();
  }
  // The third argument caps the size: 300000 bytes against a limit of 1000. The entry exists, so
  // the error has the reading prefix and not the missing one.
  auto limited = read_tpk_entry(*archive, "big.bin", 1000);
  ASSERT_FALSE(limited);
  EXPECT_TRUE(limited.error().starts_with("reading big.bin: ")) << limited.error();
}

TEST(TpkArchive, files_that_cannot_be_opened_or_are_not_zips_are_refused) {
  TempDir dir;
  auto missing = open_tpk(dir / "gone.tpk");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "can't open " + (dir / "gone.tpk").string() + ": " + missing_file_text());

  testing::write_file(dir / "text.tpk", "this is not a zip archive, just text");
  write_zip(dir / "good.tpk", {{"v101/Layers/conf.xml", std::string(5000, 'x'), true}});
  const std::string good = testing::read_file(dir / "good.tpk");
  testing::write_file(dir / "truncated.tpk", good.substr(0, good.size() / 2));
  testing::write_file(dir / "empty.tpk", "");
  testing::write_file(dir / "text.tpkx", "this is not a zip archive, just text");
  testing::write_file(dir / "UPPER.TPKX", "");
  // The extension spelled with KELVIN SIGN (U+212A), which lower-cases to "k".
  testing::write_file(dir.path() / path_from_utf8("kelvin.tp\u212Ax"), "");
  const std::pair<const char*, const char*> cases[] = {{"text.tpk", ".tpk"},    {"truncated.tpk", ".tpk"},
                                                       {"empty.tpk", ".tpk"},   {"text.tpkx", ".tpkx"},
                                                       {"UPPER.TPKX", ".tpkx"}, {"kelvin.tp\u212Ax", ".tpkx"}};
  for (const auto& [name, kind] : cases) {
    auto archive = open_tpk(dir.path() / path_from_utf8(name));
    ASSERT_FALSE(archive) << name;
    EXPECT_TRUE(
        archive.error().starts_with("\u201C" + std::string(name) + "\u201D isn't a readable " + kind + " (zip): "))
        << archive.error();
  }
  // A folder, and a pipe nothing writes to (opening it to read would wait forever); Windows
  // keeps its pipes out of folders, and has its devices under reserved names instead.
  std::vector<std::filesystem::path> refused_paths = {dir.path()};
#ifdef _WIN32
  refused_paths.emplace_back("NUL");
#else
  ASSERT_EQ(::mkfifo((dir / "pipe.tpk").c_str(), 0600), 0);
  refused_paths.push_back(dir / "pipe.tpk");
#endif
  for (const auto& path : refused_paths) {
    auto refused = open_tpk(path);
    ASSERT_FALSE(refused) << path;
    EXPECT_EQ(refused.error(),
              "\u201C" + path.filename().string() +
                  "\u201D is not a regular file (a folder, pipe or device); choose the map file itself.");
  }
}

// Offsets of one entry's size fields in a single-entry archive written by write_zip.
struct SizeFields {
  size_t local;    // local header
  size_t central;  // central directory header
};

// Gives where each header starts, by its signature; callers add the offset of the field they want.
// It takes the first match of each signature, so it fits archives with a single entry.
SizeFields find_size_fields(const std::string& zip) { return {zip.find("PK\x03\x04"), zip.find("PK\x01\x02")}; }

// ZIP stores numbers with the low byte first: 30000 (0x7530) is written as 30 75 00 00. Bytes are
// overwritten in place, so offsets found earlier stay valid.
void put_u32(std::string& zip, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) zip[at + static_cast<size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

TEST(TpkArchive, entries_whose_sizes_or_data_lie_are_refused_when_read) {
  TempDir dir;
  const std::string payload(20000, 'q');
  write_zip(dir / "deflated.tpk", {{"e.bin", payload, true}});
  write_zip(dir / "stored.tpk", {{"e.bin", payload, false}});
  const std::string deflated = testing::read_file(dir / "deflated.tpk");
  const std::string stored = testing::read_file(dir / "stored.tpk");
  // The uncompressed size is at byte 22 of a local header and byte 24 of a central one. The cases
  // patch both alike, so a disagreement between the two headers can't be what gets the entry
  // refused.
  constexpr size_t kLocalUncomp = 22;
  constexpr size_t kCentralUncomp = 24;

  struct Case {
    const char* what;
    std::string bytes;
  };
  std::vector<Case> cases;
  {
    std::string z = deflated;  // a ZIP bomb's claim: 4 GiB from a few hundred bytes
    const SizeFields f = find_size_fields(z);
    // 256 bytes short of 4 GiB. The value stays clear of 0xFFFFFFFF, which ZIP reserves to say
    // that the size is in a ZIP64 field.
    put_u32(z, f.local + kLocalUncomp, 0xFFFFFF00u);
    put_u32(z, f.central + kCentralUncomp, 0xFFFFFF00u);
    cases.push_back({"absurd declared size", z});
  }
  {
    std::string z = deflated;  // says less than it holds
    const SizeFields f = find_size_fields(z);
    put_u32(z, f.local + kLocalUncomp, 100);
    put_u32(z, f.central + kCentralUncomp, 100);
    cases.push_back({"declared too small", z});
  }
  {
    std::string z = deflated;  // says more than it holds, within what deflate could give
    const SizeFields f = find_size_fields(z);
    put_u32(z, f.local + kLocalUncomp, 30000);
    put_u32(z, f.central + kCentralUncomp, 30000);
    cases.push_back({"declared too large", z});
  }
  {
    std::string z = deflated;  // compressed stream damaged
    // The data follow 30 fixed header bytes and the 5 bytes of the name e.bin. This holds as long
    // as write_zip adds no extra field to the local header.
    const size_t data = find_size_fields(z).local + 30 + 5;
    // The low three bits of the first deflate byte are the final-block flag and the block type.
    // 0xFF gives type 3, which deflate reserves, so decoding fails at once.
    for (size_t i = 0; i < 8; ++i) z[data + i] = static_cast<char>(0xFF);
    cases.push_back({"corrupt deflate data", z});
  }
  {
    std::string z = stored;  // stored byte flipped: the checksum no longer matches
    const size_t data = find_size_fields(z).local + 30 + 5;
    // Byte 100 of the payload turns from q to X. The length is still 20000, so the size checks
    // pass and the checksum has to catch it.
    z[data + 100] = 'X';
    cases.push_back({"checksum mismatch", z});
  }
  for (const Case& c : cases) {
    testing::write_file(dir / "bad.tpk", c.bytes);
    auto archive = open_tpk(dir / "bad.tpk");
    // A bad size may already be noticed on opening. That counts as a refusal too, and there is no
    // entry left to read.
    if (!archive) {
      EXPECT_NE(archive.error().find("isn't a readable .tpk (zip): "), std::string::npos) << c.what;
      continue;
    }
    auto data = read_tpk_entry(*archive, "e.bin");
    ASSERT_FALSE(data) << c.what;
    EXPECT_TRUE(data.error().starts_with("reading e.bin: ")) << c.what << ": " << data.error();
    // Read forward to its end, as deflated bundles are, the entry is refused just the same.
    auto stream = open_tpk_entry_stream(*archive, "e.bin");
    // An empty string here means that nothing was refused, and it fails the prefix check below.
    // The error may come from opening the stream or from finishing it.
    std::string streamed = stream ? "" : stream.error();
    if (stream) {
      // Nothing was read from the stream, so finish() must find the damage by itself.
      Status finished = stream->finish();
      streamed = finished ? "" : finished.error();
    }
    EXPECT_TRUE(streamed.starts_with("reading e.bin: ")) << c.what << ": " << streamed;
    // Read whole by a second thread, as stored bundles are: refused at the latest when finished.
    auto fill = fill_tpk_entry(*archive, "e.bin");
    std::string filled = fill ? "" : fill.error();
    if (fill) {
      Status finished = fill->finish();
      filled = finished ? "" : finished.error();
    }
    EXPECT_TRUE(filled.starts_with("reading e.bin: ")) << c.what << ": " << filled;
  }
}

TEST(TpkArchive, fill_lends_the_first_bytes_while_the_rest_is_read) {
  TempDir dir;
  constexpr size_t kPiece = TpkEntryFill::kPieceBytes;
  std::string payload;
  // The multiplication wraps modulo 2^32 and the top byte is kept: i = 0 gives 0, i = 1 gives 158.
  // Bytes vary with position, so a piece put in the wrong place shows up.
  for (uint32_t i = 0; i < 3 * kPiece + 12345; ++i) payload += static_cast<char>((i * 2654435761u) >> 24);
  // Stored entries are read by the second thread; deflated ones whole, before the fill returns.
  for (bool deflate : {false, true}) {
    write_zip(dir / "p.tpk", {{"small.bin", "tiny"}, {"e.bin", payload, deflate}});
    auto archive = open_tpk(dir / "p.tpk");
    ASSERT_TRUE(archive) << archive.error();
    auto fill = fill_tpk_entry(*archive, "e.bin");
    ASSERT_TRUE(fill) << fill.error();
    // data() has the full size from the start, before the bytes have arrived. Only the part
    // confirmed by reach() may be looked at.
    ASSERT_EQ(fill->data().size(), payload.size());
    // One byte, one byte into the second piece, and the whole entry: the middle value fails if
    // reach() returns as soon as the first piece is in.
    for (uint64_t end : {uint64_t{1}, uint64_t{kPiece + 1}, uint64_t{payload.size()}}) {
      ASSERT_TRUE(fill->reach(end)) << end;
      const auto head = fill->data().first(end);
      // Compared as a bool, so a mismatch doesn't print the whole payload.
      EXPECT_TRUE(std::string(head.begin(), head.end()) == payload.substr(0, end)) << deflate << " " << end;
    }
    EXPECT_TRUE(fill->finish());
    // The buffer serves the next entry without a new allocation.
    const uint8_t* buffer = fill->data().data();
    // finish() comes before release(), so the first fill is done with the buffer when the next one
    // takes it over. The 4 bytes of small.bin fit in it, which is why the address must stay the
    // same.
    auto next = fill_tpk_entry(*archive, "small.bin", fill->release());
    ASSERT_TRUE(next) << next.error();
    ASSERT_TRUE(next->finish());
    EXPECT_EQ(std::string(next->data().begin(), next->data().end()), "tiny");
    EXPECT_EQ(next->data().data(), buffer);
  }
}

TEST(TpkArchive, stream_hands_out_an_entry_forward_in_pieces) {
  TempDir dir;
  std::string payload;
  // The bytes repeat every 251 positions until the product wraps past 32 bits. As 251 is prime, a
  // read displaced by a power of two, such as a buffer size, gives different bytes.
  for (uint32_t i = 0; i < 700000; ++i) payload += static_cast<char>((i * 7919u) % 251);
  for (bool deflate : {true, false}) {
    write_zip(dir / "p.tpk", {{"a.txt", "x"}, {"e.bin", payload, deflate}});
    auto archive = open_tpk(dir / "p.tpk");
    ASSERT_TRUE(archive) << archive.error();
    auto stream = open_tpk_entry_stream(*archive, "e.bin");
    ASSERT_TRUE(stream) << stream.error();
    EXPECT_EQ(stream->size(), payload.size());
    std::string got;
    size_t at = 0;
    // Pieces that straddle the stream's own buffer, and a skip longer than it.
    for (size_t piece : {size_t{3}, size_t{300000}, size_t{1}, size_t{5000}}) {
      std::vector<uint8_t> out(piece);
      ASSERT_TRUE(stream->read(out));
      EXPECT_EQ(std::string(out.begin(), out.end()), payload.substr(at, piece)) << piece;
      at += piece;
    }
    // The pieces add up to 305004 bytes, so the skip ends at 605004. The read after it proves that
    // skipped bytes are counted exactly.
    ASSERT_TRUE(stream->skip(300000));
    at += 300000;
    std::vector<uint8_t> out(10);
    ASSERT_TRUE(stream->read(out));
    EXPECT_EQ(std::string(out.begin(), out.end()), payload.substr(at, 10));
    at += 10;
    // One byte more than is left: 700000 - 605014 + 1 = 94987.
    std::vector<uint8_t> too_much(payload.size() - at + 1);
    EXPECT_EQ(stream->read(too_much).error(),
              "reading e.bin: a read reaches past the " + std::to_string(payload.size()) + " bytes the entry declares");
    // The refused read doesn't spoil the stream, and finish() succeeds although 94986 bytes were
    // never asked for.
    EXPECT_TRUE(stream->finish());
  }

  // Longer than the stream's buffer: failures found chunks later still reach the reader.
  write_zip(dir / "big.tpk", {{"e.bin", payload, true}});
  const std::string zip = testing::read_file(dir / "big.tpk");
  const SizeFields f = find_size_fields(zip);
  constexpr size_t kLocalCrc = 14;
  constexpr size_t kCentralCrc = 16;
  constexpr size_t kLocalUncomp = 22;
  constexpr size_t kCentralUncomp = 24;
  // Each change touches header fields and leaves the packed data alone. The package therefore
  // still opens and its first bytes are right; only the end of the entry can give the error away.
  const std::vector<std::pair<std::string, std::function<void(std::string&)>>> spoiled = {
      {"CRC error",
       [&](std::string& z) {
         // One flipped bit in the expected checksum is enough, and the size fields stay true.
         z[f.local + kLocalCrc] ^= 1;
         z[f.central + kCentralCrc] ^= 1;
       }},
      {"holds 700000 bytes, not the 800000 it declares",
       [&](std::string& z) {
         put_u32(z, f.local + kLocalUncomp, 800000);
         put_u32(z, f.central + kCentralUncomp, 800000);
       }},
      {"holds more data than the 500000 bytes it declares",
       [&](std::string& z) {
         put_u32(z, f.local + kLocalUncomp, 500000);
         put_u32(z, f.central + kCentralUncomp, 500000);
       }},
      {"its compressed data end before the entry does",
       [&](std::string& z) {
         // The package cut short: the last compressed bytes are no longer the entry's.
         constexpr size_t kLocalComp = 18;
         constexpr size_t kCentralComp = 20;
         // Reads the low three bytes of the size, enough for packed data under 16 MiB. The casts
         // to uint8_t matter where char is signed: a byte of 0x80 or more would otherwise set all
         // the higher bits.
         const uint32_t packed = static_cast<uint32_t>(static_cast<uint8_t>(z[f.central + kCentralComp]) |
                                                       static_cast<uint8_t>(z[f.central + kCentralComp + 1]) << 8 |
                                                       static_cast<uint8_t>(z[f.central + kCentralComp + 2]) << 16);
         // The file keeps its length and the central directory its place. The entry merely ends 8
         // bytes early, so the decoder runs out of input.
         put_u32(z, f.local + kLocalComp, packed - 8);
         put_u32(z, f.central + kCentralComp, packed - 8);
       }},
  };
  for (const auto& [message, spoil] : spoiled) {
    std::string z = zip;
    spoil(z);
    testing::write_file(dir / "bad.tpk", z);
    auto archive = open_tpk(dir / "bad.tpk");
    ASSERT_TRUE(archive) << archive.error();
    auto stream = open_tpk_entry_stream(*archive, "e.bin");
    ASSERT_TRUE(stream) << stream.error();
    std::vector<uint8_t> head(1000);
    ASSERT_TRUE(stream->read(head)) << message;
    EXPECT_EQ(std::string(head.begin(), head.end()), payload.substr(0, 1000));
    // finish() has to go through the other 699000 bytes, where each of these faults comes to
    // light.
    Status finished = stream->finish();
    ASSERT_FALSE(finished) << message;
    EXPECT_NE(finished.error().find(message), std::string::npos) << finished.error();
  }
}

TEST(TpkArchive, a_stream_dropped_part_way_leaves_the_archive_readable) {
  TempDir dir;
  std::string payload;
  // Large enough that the 100 bytes taken below are a tiny part of the entry when its reader is
  // dropped.
  for (uint32_t i = 0; i < 3000000; ++i) payload += static_cast<char>((i * 2654435761u) >> 24);
  for (bool deflate : {true, false}) {
    write_zip(dir / "p.tpk", {{"e.bin", payload, deflate}, {"f.bin", "after"}});
    auto archive = open_tpk(dir / "p.tpk");
    ASSERT_TRUE(archive) << archive.error();
    {
      // Dropped while the entry is still being unpacked ahead of the reader.
      auto stream = open_tpk_entry_stream(*archive, "e.bin");
      ASSERT_TRUE(stream) << stream.error();
      std::vector<uint8_t> head(100);
      ASSERT_TRUE(stream->read(head));
      EXPECT_EQ(std::string(head.begin(), head.end()), payload.substr(0, 100));
    }
    {
      // A fill dropped while its thread is still reading.
      auto fill = fill_tpk_entry(*archive, "e.bin");
      ASSERT_TRUE(fill) << fill.error();
      // Waits for the first 100 bytes and no more, then leaves the scope without finish(). In the
      // stored pass, the destructor has to deal with a thread that may still be reading.
      ASSERT_TRUE(fill->reach(100));
    }
    // Reads the same entry again from its start, so a position or lock left behind by the dropped
    // readers would show as wrong bytes or an error.
    auto again = open_tpk_entry_stream(*archive, "e.bin");
    ASSERT_TRUE(again) << again.error();
    std::vector<uint8_t> whole(payload.size());
    ASSERT_TRUE(again->read(whole));
    EXPECT_TRUE(std::string(whole.begin(), whole.end()) == payload) << deflate;
    EXPECT_TRUE(again->finish());
    // finish() closes the entry. Even a one-byte read is then refused, with a message different
    // from that for reading past the end.
    EXPECT_EQ(again->read(std::span<uint8_t>(whole.data(), 1)).error(), "reading e.bin: the entry is not open");
    auto other = read_tpk_entry(*archive, "f.bin");
    ASSERT_TRUE(other) << other.error();
    EXPECT_EQ(as_text(*other), "after");
  }
}

TEST(TpkArchive, compressed_size_beyond_the_package_is_refused) {
  constexpr size_t kCompSize = 18;  // in the local header; 20 in the central one
  TempDir dir;
  write_zip(dir / "p.tpk", {{"e.bin", std::string(5000, 'q'), true}});
  std::string z = testing::read_file(dir / "p.tpk");
  const SizeFields f = find_size_fields(z);
  // Claims 2147483647 packed bytes in a package far smaller than that. The size has to be held
  // against the file's length, either on opening or on reading, and both outcomes pass.
  put_u32(z, f.local + kCompSize, 0x7FFFFFFFu);
  put_u32(z, f.central + kCompSize + 2, 0x7FFFFFFFu);
  testing::write_file(dir / "p.tpk", z);
  auto archive = open_tpk(dir / "p.tpk");
  if (!archive) {
    EXPECT_NE(archive.error().find("isn't a readable .tpk (zip): "), std::string::npos) << archive.error();
    return;
  }
  auto data = read_tpk_entry(*archive, "e.bin");
  ASSERT_FALSE(data);
  EXPECT_TRUE(data.error().starts_with("reading e.bin: ")) << data.error();
}

}  // namespace
}  // namespace quillet
