/*
 * Checks how a conversion request becomes file names, a pipeline and a claim on its output, and
 * what a failed run leaves on disk. The first tests call the naming and table functions directly,
 * and need no files. The later ones work in a temporary folder, through a fixture whose resources
 * hold no engine, so no conversion here succeeds: each checks the error and then what still stands
 * in the folder. Claims tie the parts together: a claim takes the names derived from the request,
 * holds them with lock files, and clears its locks and scratch when it goes out of scope.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <set>

#include "base/text.hpp"
#include "convert/leftovers.hpp"
#include "convert/planner.hpp"
#include "support/recording_sink.hpp"
#include "support/temp_dir.hpp"

namespace quillet {
namespace {

namespace fs = std::filesystem;

// The id is the same for each request, so a cancel asked for "job-1-5" concerns whichever run
// comes next. The overwrite flag is not set here; a test that wants an existing output replaced
// sets it on the returned request.
ConvertRequest request(const std::string& input, const std::string& format, const std::string& kind = "geotiff",
                       const std::string& dir = "/out") {
  return {"job-1-5", input, kind, format, dir, false, {}};
}

// For "cog" the stem gets "_cog" and a lower-case .tif or .tiff: Map.TIFF gives Map_cog.tiff,
// while .geotiff or no extension falls back to .tif. For tiles only the last extension goes, and
// the format is appended as the request spells it, so "PMTiles" keeps its capitals. ".tpk" counts
// as a stem without extension, and ".." has no usable stem, so it becomes "output".
TEST(Planner, output_names) {
  struct Case {
    std::string input, format, name;
  };
  std::vector<Case> cases = {
      {"/data/Map.TIFF", "cog", "Map_cog.tiff"},   {"/data/map.tif", "cog", "map_cog.tif"},
      {"/data/map.geotiff", "cog", "map_cog.tif"}, {"/data/noext", "cog", "noext_cog.tif"},
      {"/data/map.tif", "pmtiles", "map.pmtiles"}, {"/data/archive.tar.tif", "pmtiles", "archive.tar.pmtiles"},
      {"/data/map.tif", "PMTiles", "map.PMTiles"}, {"/data/.tpk", "pmtiles", ".tpk.pmtiles"},
      {"/data/..", "pmtiles", "output.pmtiles"},
  };
#ifndef _WIN32
  // Only POSIX names can be bytes that are not text.
  // Their own bytes make the name: two such inputs never share an output.
  cases.push_back({"/data/bad\xFF.tif", "cog", "bad\xFF_cog.tif"});
  // The hex escape ends at the first character that is no hex digit, here the dot. A letter from a
  // to f right after it would be taken into the escape.
  cases.push_back({"/data/x\xFF.tif", "pmtiles", "x\xFF.pmtiles"});
  cases.push_back({"/data/y\xFE.tif", "pmtiles", "y\xFE.pmtiles"});
#endif
#ifdef _WIN32
  // A Windows name that is no text (an unpaired surrogate) keeps it in the output's name.
  const fs::path lone(std::wstring(L"C:\\d\\x") + wchar_t(0xD800) + L".tif");
  // The lone surrogate 0xD800 is written with the three-byte UTF-8 pattern, ED A0 80, though
  // strict UTF-8 does not allow it.
  cases.push_back({path_utf8(lone), "cog", "x\xED\xA0\x80_cog.tif"});
  // The way back matters too: the text form must turn into the same wide name, or the output would
  // land under another name on disk.
  EXPECT_EQ(conversion_names(request(path_utf8(lone), "cog", "geotiff", "C:\\out"), 0).output,
            fs::path(std::wstring(L"C:\\out\\x") + wchar_t(0xD800) + L"_cog.tif"));
#endif
  for (const auto& c : cases) EXPECT_EQ(output_file_name(request(c.input, c.format)), c.name) << c.input;
}

// Variant 0 adds nothing to the stem and variant 2 adds "-2". The number touches scratch names
// alone: output and output lock must be the same for each variant, or two runs writing one output
// would not meet at one lock.
TEST(Planner, scratch_names_stay_recognisable_per_variant) {
  const auto first = conversion_names(request("/in/map.tif", "pmtiles"), 0);
  EXPECT_EQ(first.output, fs::path("/out/map.pmtiles"));
  EXPECT_EQ(first.output_lock, fs::path("/out/map.pmtiles.__lock"));
  EXPECT_EQ(first.scratch_raster, fs::path("/out/map.__tmp.tif"));
  EXPECT_EQ(first.scratch_tiles, fs::path("/out/map.__tmp.mbtiles"));
  EXPECT_EQ(first.scratch_output, fs::path("/out/map.__tmp.out.pmtiles"));
  EXPECT_EQ(first.scratch_lock, fs::path("/out/map.__tmp.lock"));
  const auto second = conversion_names(request("/in/map.tif", "pmtiles"), 2);
  EXPECT_EQ(second.output, first.output);
  EXPECT_EQ(second.output_lock, first.output_lock);
  EXPECT_EQ(second.scratch_raster, fs::path("/out/map-2.__tmp.tif"));
  EXPECT_EQ(second.scratch_tiles, fs::path("/out/map-2.__tmp.mbtiles"));
  // The scratch output carries the final file's extension, lower-cased .tiff here, not a fixed
  // .tif.
  EXPECT_EQ(conversion_names(request("/in/Map.TIFF", "cog"), 0).scratch_output, fs::path("/out/Map.__tmp.out.tiff"));
}

TEST(Planner, long_stems_give_names_the_file_system_takes) {
  // 246 bytes of stem: the output name fits (254 bytes), the scratch names only when cut.
  const std::string ascii(246, 'a');
  // Two bytes are added per round, so this stem ends at 244 bytes. A cut at an odd offset would
  // split a character, which the UTF-8 check below catches.
  std::string accents;
  while (accents.size() < 244) accents += "\xC3\xA9";  // "é": cuts must keep whole characters
  for (const std::string& stem : {ascii, accents}) {
    for (const char* format : {"cog", "pmtiles"}) {
      // Variant 999 adds four more bytes, "-999", so the cut has to leave room for the number as
      // well as the scratch suffix.
      const auto names = conversion_names(request("/in/" + stem + ".tif", format), 999);
      // A plain lock name would not fit: 246 bytes of stem, 8 of "_cog.tif" or ".pmtiles" and 7 of
      // ".__lock" make 261.
      EXPECT_LE(path_utf8(names.output_lock.filename()).size(), kMaxFileNameBytes);
      // The scratch names leave room for what the tools append.
      for (const fs::path& p : {names.scratch_lock, names.scratch_raster, names.scratch_tiles, names.scratch_output}) {
        const std::string name = path_utf8(p.filename());
        // The sample suffix is 12 bytes long, so a scratch name itself must stay that much below
        // the limit.
        EXPECT_LE(name.size() + std::string(".tmp-4194304").size(), kMaxFileNameBytes) << name;
        EXPECT_TRUE(is_valid_utf8(name)) << name;
        // Where the name is recognised as scratch, it must lead back to the prefix in use, which
        // is the shortened one for these stems.
        EXPECT_EQ(scratch_owner(name).value_or(names.scratch_prefix), names.scratch_prefix) << name;
      }
      // The output name is not shortened: the user sees it, and it has to agree with what
      // output_file_name reports for the request.
      EXPECT_EQ(path_utf8(names.output.filename()), output_file_name(request("/in/" + stem + ".tif", format)));
    }
  }
  // Outputs too long for a plain lock name still get one each.
  const auto a = conversion_names(request("/in/" + ascii + ".tif", "pmtiles"), 0);
  // One more byte makes the output name exactly 255 bytes. The two stems differ only in their last
  // byte, which a mere cut would drop, giving both outputs the same lock.
  const auto b = conversion_names(request("/in/" + ascii + "b.tif", "pmtiles"), 0);
  EXPECT_NE(a.output_lock, b.output_lock);
  EXPECT_LE(path_utf8(b.output_lock.filename()).size(), kMaxFileNameBytes);
  // The shortened name must also be repeatable: another conversion of the same request finds the
  // lock only if it derives the same name.
  EXPECT_EQ(a.output_lock, conversion_names(request("/in/" + ascii + ".tif", "pmtiles"), 0).output_lock);
}

// The owner is what stands before the last ".__tmp." when a known tail follows:
// "x.__tmp.y.__tmp.tif" belongs to "x.__tmp.y", but "x.__tmp.y.tif" is refused because "y.tif" is
// no known tail. An empty owner is refused, "band" needs a number, and "tmp-" needs digits to the
// end. Loosening a pattern widens what a sweep may delete, so a new scratch name needs its own row
// here, with near misses beside it.
TEST(Planner, scratch_owner_knows_only_our_patterns) {
  struct Case {
    std::string name;
    std::optional<std::string> owner;
  };
  const Case cases[] = {
      // accepted: what a run makes and what the tools derive from it
      {"map.__tmp.tif", "map"},
      {"map-3.__tmp.mbtiles", "map-3"},
      {"map.__tmp.out.pmtiles", "map"},
      {"map.__tmp.out.tiff", "map"},
      {"map.__tmp.lock", "map"},
      {"map.__tmp.tif.aux.xml", "map"},
      {"map.__tmp.out.tif.ovr.tmp", "map"},
      {"map.__tmp.mbtiles-journal", "map"},
      {"map.__tmp.partial_tiles.db", "map"},
      {"map.__tmp.out.pmtiles.tmp-4242", "map"},
      {"map.__tmp.out.pmtiles.spill", "map"},
      {"x.__tmp.y.__tmp.tif", "x.__tmp.y"},
      {"map.__tmp.band0.mbtiles", "map"},
      {"map.__tmp.band17.mbtiles-journal", "map"},
      {"map.__tmp.band10.partial_tiles.db", "map"},
      {"map.__tmp.band2.partial_tiles.db-journal", "map"},
      {"map.__tmp.band3.tif", "map"},
      {"map.__tmp.band3.tif.aux.xml", "map"},
      {"map.__tmp.warp.vrt", "map"},
      // refused: anything else, however close
      {"map.tif", std::nullopt},
      {"map_cog.tif", std::nullopt},
      {"map.__tmp.jpg", std::nullopt},
      {"map.__tmp.tif.bak", std::nullopt},
      {"map.__tmp.band.tif", std::nullopt},
      {"map.__tmp.warp.vrt.bak", std::nullopt},
      {"map.__tmp.out.pmtiles.tmp-", std::nullopt},
      {"map.__tmp.out.pmtiles.tmp-12x", std::nullopt},
      {"x.__tmp.y.tif", std::nullopt},
      {".__tmp.tif", std::nullopt},
      {"map.pmtiles.__lock", std::nullopt},
      {"map.__tmp.band.mbtiles", std::nullopt},
      {"map.__tmp.band3.tiff", std::nullopt},
      {"map.__tmp.band3.mbtiles.old", std::nullopt},
      {"map.__tmp.band.partial_tiles.db", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(scratch_owner(c.name), c.owner) << c.name;
}

// A "cog" target wins over the source kind, so tpk to cog gives kCog and not a tile pipeline.
// Matching is exact: "TPK" or "COG" gives kNone, although output_file_name accepts a format in
// other capitals.
TEST(Planner, pipeline_table_first_match_wins) {
  struct Case {
    std::string kind, format;
    Pipeline want;
  };
  const Case cases[] = {
      {"geotiff", "cog", Pipeline::kCog},
      {"tpk", "cog", Pipeline::kCog},
      {"mbtiles", "cog", Pipeline::kCog},
      {"tpk", "pmtiles", Pipeline::kTpkToPmtiles},
      {"tpkx", "pmtiles", Pipeline::kTpkxToPmtiles},
      {"mbtiles", "pmtiles", Pipeline::kMbtilesToPmtiles},
      {"geotiff", "pmtiles", Pipeline::kRasterToPmtiles},
      {"cog", "pmtiles", Pipeline::kRasterToPmtiles},
      {"TPK", "pmtiles", Pipeline::kNone},
      {"weird", "pmtiles", Pipeline::kNone},
      {"geotiff", "mbtiles", Pipeline::kNone},
      {"geotiff", "COG", Pipeline::kNone},
      {"geotiff", "", Pipeline::kNone},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_pipeline(c.kind, c.format), c.want) << c.kind << "/" << c.format;
}

using test::RecordingSink;

// GoogleTest builds a new fixture for each test, so folder, cancel requests and claims start
// fresh. Members are built in the order declared, and m_dir reads m_temp, so m_temp has to stay
// above it.
class PlannerRunTest : public ::testing::Test {
 protected:
  Result<ConvertResult> convert(const ConvertRequest& req) {
    // The context takes its id from the request, which is how a cancel recorded in m_state under
    // that id finds the run.
    return convert_file(m_app, m_claims, JobContext{req.id, m_sink, m_state}, req);
  }

  test::TempDir m_temp{"quillet-planner"};
  const fs::path m_dir = m_temp.path();
  Resources m_app{"/nonexistent-resources"};  // no engine: any tool run fails with "engine not found"
  RecordingSink m_sink;
  ConvertState m_state;
  OutputClaims m_claims;
};

TEST_F(PlannerRunTest, unsupported_pair_runs_nothing_and_keeps_an_existing_output) {
  std::ofstream(m_dir / "map.mbtiles") << "keep me";
  auto r = convert(request((m_dir / "map.tif").string(), "mbtiles", "geotiff", m_dir.string()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "unsupported conversion: geotiff -> mbtiles");
  // The refusal comes before the run reports anything, so the sink has seen no event at all.
  EXPECT_TRUE(m_sink.events().empty());
  std::ifstream in(m_dir / "map.mbtiles");
  std::string kept;
  std::getline(in, kept);
  EXPECT_EQ(kept, "keep me");
}

TEST_F(PlannerRunTest, missing_tool_fails_without_touching_an_existing_output_or_leaving_scratch) {
  std::ofstream(m_dir / "map_cog.tif") << "an older result";
  // The length is given because the text holds a zero byte: without it the string would stop after
  // three characters instead of nine.
  std::ofstream(m_dir / "map.tif") << std::string("II*\0input", 9);
  m_state.request_cancel("job-1-5");  // a failed run clears the request it found
  for (const char* format : {"cog", "pmtiles"}) {
    auto req = request((m_dir / "map.tif").string(), format, "geotiff", m_dir.string());
    // map_cog.tif already exists, so without this the cog run would be refused for that reason and
    // not get as far as looking for the engine.
    req.overwrite = true;
    auto r = convert(req);
    ASSERT_FALSE(r);
    const std::string engine = path_utf8(fs::path("/nonexistent-resources") / "binaries");
    // rfind with position 0 can match only at the start, so this tests for a prefix and leaves the
    // rest of the message open.
    EXPECT_EQ(r.error().rfind("engine not found: " + engine, 0), 0u) << r.error();
  }
  EXPECT_TRUE(fs::exists(m_dir / "map_cog.tif"));
  EXPECT_FALSE(m_state.cancel_requested("job-1-5"));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(m_dir)) left.push_back(e.path().filename().string());
  // A directory iterator gives names in no set order, so they are sorted before the comparison.
  // The exact list also shows that no lock, scratch file or half-made map.pmtiles stayed.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"map.tif", "map_cog.tif"}));
}

TEST_F(PlannerRunTest, output_that_would_be_the_input_is_refused) {
  const auto input = m_dir / "tiles.pmtiles";
  std::ofstream(input) << "precious";
  // The stem "tiles" plus ".pmtiles" in the same folder is the input's own path. The kind is
  // "mbtiles" so that the pair is a supported one and the refusal can come only from the paths.
  auto r = convert(request(input.string(), "pmtiles", "mbtiles", m_dir.string()));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("would replace the input file"), std::string::npos);
  EXPECT_EQ(fs::file_size(input), 8u);
}

// The status goes by names: apart from the outputs written here, none of the inputs exist, and the
// over-long folder is only a path that is not created. An output that is absent is a normal
// answer, false; an error is kept for names or paths that cannot be used.
TEST_F(PlannerRunTest, output_status_tells_what_stands_at_the_output) {
  std::ofstream(m_dir / "there.pmtiles") << "x";
  // With the 8 bytes of "_cog.tif" this gives 255, the last length accepted; the next stem is past
  // it.
  const std::string stem247(247, 'n');
  const std::string name251(251, 'n');  // no extension: "_cog.tif" makes it 259 bytes
  // A folder path past what the system takes in one path.
  fs::path deep = m_dir;
  while (deep.native().size() < 4200) deep /= std::string(200, 'd');
  struct Case {
    std::string input, format;
    std::optional<bool> exists;  // none: refused
    std::string refusal;
    fs::path dir;
  };
  std::vector<Case> cases = {
      {"there.tif", "pmtiles", true, "", m_dir},
      {"absent.tif", "pmtiles", false, "", m_dir},
      {stem247 + ".tif", "cog", false, "", m_dir},  // 255 bytes: the longest name there is
      {name251, "cog", std::nullopt,
       "the output name for \u201C" + name251 +
           "\u201D would be longer than 255 bytes; rename the file to "
           "something shorter.",
       m_dir},
  };
#ifndef _WIN32
  cases.push_back({"map.tif", "pmtiles", std::nullopt,
                   "the output path for \u201Cmap.tif\u201D is too long for the file system; rename the file to "
                   "something shorter, or choose an output folder with a shorter path.",
                   deep});
#endif
#ifndef _WIN32
  // A byte that is not UTF-8 must reach the file system unchanged. If it were replaced on the way,
  // the status would look for another name and report the output as absent.
  std::ofstream(m_dir / "caf\xE9.pmtiles") << "x";
  cases.push_back({"caf\xE9.mbtiles", "pmtiles", true, "", m_dir});
#endif
  for (const auto& c : cases) {
    auto status = output_status(request((m_dir / c.input).string(), c.format, "geotiff", c.dir.string()));
    // Some of these names are hundreds of bytes long, so a failure prints the length instead of
    // the name.
    ASSERT_EQ(status.has_value(), c.exists.has_value()) << c.input.size() << " " << c.format;
    if (status) {
      EXPECT_EQ(status->exists, *c.exists) << c.input;
    } else {
      EXPECT_EQ(status.error(), c.refusal);
    }
  }
}

// Both halves use the same request apart from the overwrite flag. The size of 10 bytes, the length
// of "the user's", shows that the old output is neither emptied before the run nor lost when it
// fails.
TEST_F(PlannerRunTest, an_output_there_stays_unless_the_request_replaces_it) {
  std::ofstream(m_dir / "map.pmtiles") << "the user's";
  std::ofstream(m_dir / "map.tif") << std::string("II*\0", 4);
  auto r = convert(request((m_dir / "map.tif").string(), "pmtiles", "geotiff", m_dir.string()));
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error(),
      "\u201Cmap.pmtiles\u201D already exists and was left as it is; allow replacing it, or choose another output "
      "folder.");
  EXPECT_EQ(fs::file_size(m_dir / "map.pmtiles"), 10u);
  // Allowed to replace: the chain runs (and here fails for want of an engine), the file stays.
  auto req = request((m_dir / "map.tif").string(), "pmtiles", "geotiff", m_dir.string());
  req.overwrite = true;
  auto replacing = convert(req);
  ASSERT_FALSE(replacing);
  EXPECT_TRUE(replacing.error().starts_with("engine not found")) << replacing.error();
  EXPECT_EQ(fs::file_size(m_dir / "map.pmtiles"), 10u);
}

TEST_F(PlannerRunTest, scratch_names_that_exist_are_never_used) {
  // A file someone else left with our scratch name is not ours to overwrite or delete.
  std::ofstream(m_dir / "map.__tmp.tif") << "not ours";
  std::ofstream(m_dir / "map.tif") << "input";
  auto r = convert(request((m_dir / "map.tif").string(), "pmtiles", "geotiff", m_dir.string()));
  ASSERT_FALSE(r);
  // The run fails for want of an engine, so its cleanup has happened by now; a cleanup going by
  // name alone would have taken this file too.
  EXPECT_TRUE(fs::exists(m_dir / "map.__tmp.tif"));
}

}  // namespace
}  // namespace quillet

namespace quillet {
namespace {

// Adds a view of the folder as a set of names, so that one comparison catches both missing and
// surplus files whatever their order.
class ClaimsTest : public PlannerRunTest {
 protected:
  std::set<std::string> left() { return names_in(m_dir); }
  void write(const std::string& name, const std::string& text = "x") {
    // Binary mode keeps the text byte for byte, which matters for lock files, as these are told
    // apart by their content.
    std::ofstream(m_dir / name, std::ios::binary) << text;
  }
};

TEST_F(ClaimsTest, an_output_is_claimed_once_here_and_in_other_processes) {
  const auto req = request((m_dir / "map.tif").string(), "pmtiles", "geotiff", m_dir.string());
  OutputClaims here;
  OutputClaims elsewhere;  // another process: only the lock files tell it
  {
    auto first = here.claim(req);
    ASSERT_TRUE(first) << first.error();
    // Claiming makes two lock files and no other: one guards the output, the other the scratch
    // prefix.
    EXPECT_EQ(left(), (std::set<std::string>{"map.pmtiles.__lock", "map.__tmp.lock"}));
    for (OutputClaims* claims : {&here, &elsewhere}) {
      auto second = claims->claim(req);
      ASSERT_FALSE(second);
      EXPECT_EQ(second.error(), "“map.pmtiles” is already being written by another conversion.");
    }
    // Same stem, other output: a scratch prefix of its own.
    auto cog = elsewhere.claim(request((m_dir / "map.tif").string(), "cog", "geotiff", m_dir.string()));
    ASSERT_TRUE(cog) << cog.error();
    // The first claim still holds map.__tmp.lock, so variant 0 is taken and the next free one is
    // used, though the two outputs differ.
    EXPECT_EQ(cog->names().scratch_prefix, "map-1");
    std::ofstream(cog->names().scratch_output) << "partial";
    // A side file such as a tool derives from the scratch output. The claim is not told of it, so
    // it can go only by its name, map-1.__tmp.out.tif.aux.xml.
    std::ofstream(cog->names().scratch_output.string() + ".aux.xml") << "side file";
  }
  // Leaving the block ended both claims, which removed their locks and the scratch written under
  // them. The output can then be claimed again, even by the other set of claims.
  EXPECT_TRUE(left().empty());
  EXPECT_TRUE(elsewhere.claim(req));
}

// A scratch file goes only if its name fits the pattern and its prefix has a lock file that
// carries our content and is not held. Each foreign name fails one of these: orphan.__tmp.tif has
// no lock, odd.__tmp.lock has other content, dead.__tmp.jpg is outside the pattern.
TEST_F(ClaimsTest, leftovers_of_dead_runs_go_and_nothing_else) {
  // A killed run: its lock file, unheld, with our content, and its scratch.
  write("dead.__tmp.lock", lock_content(999999));
  for (const char* name : {"dead.__tmp.tif", "dead.__tmp.mbtiles-journal", "dead.__tmp.out.pmtiles.tmp-77"})
    write(name);
  write("dead.pmtiles.__lock", lock_content(999999));
  // A live run in another process holds its lock.
  write("live.__tmp.tif");
  // The lock is held for as long as this variable lives, so it must outlast the sweep below.
  auto live = LockFile::acquire(m_dir / "live.__tmp.lock", true, lock_content(1));
  // Two checks: the call went without error, and it did obtain the lock.
  ASSERT_TRUE(live && *live);
  // Not ours: no lock file, a lock file without our content, names outside the pattern.
  const std::set<std::string> foreign = {"orphan.__tmp.tif", "odd.__tmp.lock",   "odd.__tmp.tif", "dead.tif",
                                         "dead.__tmp.jpg",   "dead.__tmp.y.tif", "notes.__lock"};
  for (const auto& name : foreign) write(name, name.ends_with("lock") ? "someone else's" : "x");

  sweep_leftovers(m_dir);
  std::set<std::string> expected = foreign;
  expected.insert({"live.__tmp.tif", "live.__tmp.lock"});
  EXPECT_EQ(left(), expected);
}

TEST_F(ClaimsTest, links_planted_at_lock_names_are_replaced_never_followed) {
#ifdef _WIN32
  GTEST_SKIP() << "making links needs a privilege here";
#endif
  // Links to a file that must stay as it is, and to nowhere.
  const fs::path target = m_dir / "precious.txt";
  write("precious.txt", "keep me");
  fs::create_symlink(target, m_dir / "map.pmtiles.__lock");
  fs::create_symlink(m_dir / "nowhere", m_dir / "map.__tmp.lock");
  const auto req = request((m_dir / "map.tif").string(), "pmtiles", "geotiff", m_dir.string());
  {
    OutputClaims claims;
    auto claim = claims.claim(req);
    ASSERT_TRUE(claim) << claim.error();
    // The dangling link does not count as a taken prefix: the claim replaces it and keeps variant
    // 0 instead of moving on to "map-1".
    EXPECT_EQ(claim->names().scratch_prefix, "map");
    EXPECT_FALSE(fs::is_symlink(m_dir / "map.pmtiles.__lock"));
    EXPECT_FALSE(fs::is_symlink(m_dir / "map.__tmp.lock"));
  }
  // With the claim over, both locks are gone. The set also shows that no file "nowhere" was made
  // through the dangling link.
  EXPECT_EQ(left(), (std::set<std::string>{"precious.txt"}));
  std::ifstream in(target);
  std::string kept;
  std::getline(in, kept);
  EXPECT_EQ(kept, "keep me");
}

TEST_F(ClaimsTest, folders_that_cannot_take_the_output_are_named) {
  write("plain-file");
  struct Case {
    std::string dir, message_start;
  };
  // The first folder has a plain file as its parent, so it cannot be created; the second is that
  // file itself. Only the start is compared, since the first message ends with the system's own
  // reason.
  const Case cases[] = {
      {(m_dir / "plain-file" / "sub").string(),
       "the output folder \u201c" + (m_dir / "plain-file" / "sub").string() + "\u201d could not be created: "},
      {(m_dir / "plain-file").string(),
       "\u201c" + (m_dir / "plain-file").string() + "\u201d is a file, not a folder; choose a folder for the output."},
  };
  write("map.tif");
  for (const auto& c : cases) {
    auto r = convert(request((m_dir / "map.tif").string(), "pmtiles", "geotiff", c.dir));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(c.message_start)) << r.error();
  }
  EXPECT_EQ(left(), (std::set<std::string>{"plain-file", "map.tif"}));
}

TEST_F(ClaimsTest, a_missing_output_folder_is_made_with_its_parents) {
  write("map.tif");
  const fs::path dir = m_dir / "new" / "deeper";
  // The input is no raster, so the chain fails; the folder it needed is there all the same.
  auto r = convert(request((m_dir / "map.tif").string(), "cog", "geotiff", dir.string()));
  ASSERT_FALSE(r);
  // The failure must come from a later step: a message about the output folder would mean that
  // making it had failed.
  EXPECT_EQ(r.error().find("output folder"), std::string::npos) << r.error();
  EXPECT_TRUE(fs::is_directory(dir));
}

TEST_F(ClaimsTest, a_failure_on_a_very_long_path_leaves_no_claim_behind) {
  // A folder whose path leaves no room for the names inside it: whatever fails, the same
  // request is not refused as "already being written" the next time.
#ifdef _WIN32
  GTEST_SKIP() << "long paths are allowed here (the program's manifest): no path is too long";
#endif
  fs::path deep = m_dir;
  while (deep.native().size() < 3880) deep /= std::string(200, 'd');
  // The output's path fits, the lock beside it (".__lock" longer) does not.
  deep /= std::string(4080 - deep.native().size(), 'e');
  // The folder's path is 4081 bytes: the last part fills up to 4080 and its separator adds one.
  // "/map_cog.tif" brings the output to 4093, within Linux's 4095, and ".__lock" brings the lock
  // to 4100. The folder is made beforehand, so that the run fails at the names inside it.
  fs::create_directories(deep);
  write("map.tif", std::string("II*\0", 4));
  const auto req = request((m_dir / "map.tif").string(), "cog", "geotiff", deep.string());
  auto first = convert(req);
  auto second = convert(req);
  ASSERT_FALSE(first);
  ASSERT_FALSE(second);
  // Both runs share m_claims, so a claim left by the first would turn the second error into
  // "already being written".
  EXPECT_EQ(first.error(), second.error());
  EXPECT_NE(second.error().find("File name too long"), std::string::npos) << second.error();
}

}  // namespace
}  // namespace quillet
