/*
 * Runs the command line inside the test process, with string streams in place of the standard
 * ones, and checks the exit status and the text of invoke, serve, inspect and convert. Status 0
 * means the command did its work, 1 that the work failed, and 2 that the arguments were wrong. The
 * escaping of control characters is tested directly, without a run.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "base/text.hpp"
#include "cli/cli.hpp"
#include "cli/terminal_text.hpp"
#include "lib/records.hpp"

namespace quillet {
namespace {

struct Run {
  int status;
  std::string out, err;
};

// Puts a resource folder that should not exist ahead of the command, so no result here leans on
// installed resources. input is what serve reads line by line; the other commands are run with it
// empty.
Run run(std::vector<std::string> args, const std::string& input = "") {
  args.insert(args.begin(), {"--resource-dir", "/nonexistent-resources"});
  std::istringstream in(input);
  std::ostringstream out, err;
  int status = run_cli(args, in, out, err);
  return {status, out.str(), err.str()};
}

// Blank lines are skipped. Any other line that is not JSON makes parse throw, so stray text in the
// output fails the calling test.
std::vector<Json> json_lines(const std::string& text) {
  std::vector<Json> lines;
  for (auto line : split_lines(text)) {
    if (!line.empty()) lines.push_back(Json::parse(line));
  }
  return lines;
}

TEST(Cli, control_characters_are_shown_not_obeyed_on_a_terminal) {
  // A newline passes unchanged, while tab and carriage return are escaped. Some literals are split
  // because a hex escape takes every hex digit after it: \x07 followed directly by b would be read
  // as one number.
  const std::pair<std::string, std::string> cases[] = {
      {"\xE2\x9C\x97 a\x1B]0;owned\x07"
       "b.tif: gone\n",
       "\xE2\x9C\x97 a\\x1B]0;owned\\x07b.tif: gone\n"},
      {"red\x1B[31m.tif", "red\\x1B[31m.tif"},
      {"cr\rover", "cr\\x0Dover"},
      {"tab\tdel\x7F", "tab\\x09del\\x7F"},
      {"csi\xC2\x9B"
       "2J",
       "csi\\u009B2J"},                                                  // the one-character CSI of C1
      {"caf\xC3\xA9 \xC2\xA0\xC2\xB0", "caf\xC3\xA9 \xC2\xA0\xC2\xB0"},  // text stays text
      {"bad\xFF\xC2", "bad\xFF\xC2"},
  };
  for (const auto& [raw, shown] : cases) {
    EXPECT_EQ(terminal_text(raw), shown) << raw;
    // The stream filter gives the same, whatever the pieces it is written in.
    for (std::size_t cut = 0; cut <= raw.size(); ++cut) {
      std::ostringstream sink;
      {
        // The inner scope destroys the filter before sink is read. A \xC2 at the very end can only
        // be written out then, because until that point a following byte could still make it a
        // control character.
        TerminalTextBuf filter(sink.rdbuf());
        std::ostream out(&filter);
        out << raw.substr(0, cut);
        out.flush();
        out << raw.substr(cut);
      }
      EXPECT_EQ(sink.str(), shown) << raw << " cut at " << cut;
    }
  }
}

TEST(Cli, invoke_prints_result_or_failure_value) {
  auto ok = run({"invoke", "inspect_path", R"({"path":"x.mbtiles"})"});
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(Json::parse(ok.out)["kind"], "mbtiles");
  auto bad = run({"invoke", "inspect_path", R"({"nope":1})"});
  EXPECT_EQ(bad.status, 1);
  // A failed command still prints JSON to the output: a bare string with the message, here naming
  // the field that was missing.
  const Json value = Json::parse(bad.out);
  ASSERT_TRUE(value.is_string());
  EXPECT_NE(value.get<std::string>().find("`path`"), std::string::npos);
  EXPECT_EQ(run({"invoke", "inspect_path"}).status, 2);
}

TEST(Cli, serve_answers_every_line_and_survives_garbage) {
  const std::string input =
      "{\"call\":1,\"cmd\":\"inspect_path\",\"args\":{\"path\":\"a.mbtiles\"}}\n"
      "this is not json\n"
      "{\"call\":\"two\"}\n"
      "[1,2,3]\n"
      "{\"call\":3,\"cmd\":7}\n"
      "\n"
      "{\"call\":{\"nested\":true},\"cmd\":\"cancel_file\",\"args\":{\"id\":\"x\"}}\n"
      "{\"call\":5,\"cmd\":\"inspect_path\"}\n"
      "{\"call\":6,\"cmd\":\"inspect_path\",\"args\":{\"path\":\"a\",\"path\":\"b\"}}\n"
      "{\"call\":7,\"cmd\":\"shell_exec\",\"args\":{}}\n"
      "{\"call\":8,\"cmd\":\"inspect_path\",\"args\":{\"path\":\"\xFF.mbtiles\"}}\n"
      "{\"call\":9,\"cmd\":\"inspect_path\",\"args\":{\"path\":\"unterminated\"\n";
  // A bad line must not end the session: the status stays 0 and later lines are still answered.
  auto r = run({"serve"}, input);
  EXPECT_EQ(r.status, 0);
  auto lines = json_lines(r.out);
  std::map<std::string, Json> by_call;
  size_t null_calls = 0;
  for (const auto& line : lines) {
    ASSERT_TRUE(line.contains("ok")) << line.dump();
    if (line["call"].is_null()) {
      ++null_calls;
      EXPECT_FALSE(line["ok"].get<bool>());
      EXPECT_TRUE(line["error"].is_string());
    } else {
      // The dumped call is the key, so the string id keeps its quotes and the object id its
      // braces. Looking answers up this way leaves their order unchecked.
      by_call[line["call"].dump()] = line;
    }
  }
  // "this is not json", "[1,2,3]", the invalid UTF-8 line and the unterminated one have no call to echo.
  EXPECT_EQ(null_calls, 4u);
  // If an answer is missing, by_call yields a null value and get throws, which fails the test.
  EXPECT_TRUE(by_call["1"]["ok"].get<bool>());
  EXPECT_EQ(by_call["1"]["value"]["kind"], "mbtiles");
  EXPECT_FALSE(by_call["\"two\""]["ok"].get<bool>());
  EXPECT_FALSE(by_call["3"]["ok"].get<bool>());
  // A call may be any JSON value and is echoed whole. Cancelling an id that no job has is a
  // success with a null value.
  EXPECT_TRUE(by_call[R"({"nested":true})"]["ok"].get<bool>());
  EXPECT_TRUE(by_call[R"({"nested":true})"]["value"].is_null());
  EXPECT_NE(by_call["5"]["error"].get<std::string>().find("`path`"), std::string::npos);
  // A repeated key is an error here, rather than the last value quietly winning.
  EXPECT_NE(by_call["6"]["error"].get<std::string>().find("duplicate field `path`"), std::string::npos);
  EXPECT_NE(by_call["7"]["error"].get<std::string>().find("unknown command"), std::string::npos);
}

TEST(Cli, inspect_human_and_json_forms) {
  auto human = run({"inspect", "a.mbtiles", "b.txt"});
  // An unsupported file is described like any other, so b.txt does not turn the status into a
  // failure.
  EXPECT_EQ(human.status, 0);
  EXPECT_NE(human.out.find("MBTiles"), std::string::npos);
  EXPECT_NE(human.out.find("Web Mercator (EPSG:3857)"), std::string::npos);
  EXPECT_NE(human.out.find("Unsupported file type."), std::string::npos);
  auto json = run({"inspect", "--json", "a.mbtiles"});
  auto lines = json_lines(json.out);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["kind"], "mbtiles");
  EXPECT_EQ(run({"inspect"}).status, 2);
}

// The zoom range shapes PMTiles only; a COG run says it was passed over instead of ignoring it.
TEST(Cli, a_zoom_range_with_cog_is_said_to_be_ignored) {
  const std::string note = "--min-zoom and --max-zoom choose the levels of a PMTiles file";
  for (const auto& [format, noted] : std::vector<std::pair<std::string, bool>>{{"cog", true}, {"pmtiles", false}}) {
    const auto r = run({"convert", "missing.tif", "--to", format, "--max-zoom", "3"});
    // The input does not exist, so both runs fail anyway; only the presence of the note is
    // compared.
    EXPECT_EQ(r.err.find(note) != std::string::npos, noted) << format << ": " << r.err;
  }
  EXPECT_EQ(run({"convert", "missing.tif", "--to", "cog"}).err.find(note), std::string::npos);
}

TEST(Cli, convert_names_a_file_that_is_not_there) {
  for (const std::string name : {"missing.tif", "missing.mbtiles", "missing.tpk"}) {
    const auto r = run({"convert", name, "--to", "pmtiles"});
    EXPECT_EQ(r.status, 1) << name;
    // The failure is the file's own result line, so it goes to the output and not the error
    // stream. Comparing the whole text also rules out any further line.
    EXPECT_EQ(r.out, "✗ " + name + ": there is no file at this path\n") << name;
  }
}

// A mistyped flag is refused before anything runs; it used to become a file name, and the
// run went ahead without the choice it was meant to make.
TEST(Cli, unknown_options_are_refused_not_taken_for_files) {
  const std::vector<std::vector<std::string>> cases = {
      {"inspect", "--jsn", "a.mbtiles"},
      {"inspect", "a.mbtiles", "-j"},
      {"convert", "a.mbtiles", "--to", "pmtiles", "--max-zom", "3"},
      {"convert", "-o", "out", "a.mbtiles", "--to", "pmtiles"},
  };
  for (const auto& args : cases) {
    const auto r = run(args);
    // Picks the first dashed argument after the command other than --to, which is the mistyped
    // one. The result is dereferenced unchecked, so each case needs an unknown flag, with no valid
    // flag except --to before it.
    const std::string& flag = *std::find_if(
        args.begin() + 1, args.end(), [](const std::string& a) { return a.size() > 1 && a[0] == '-' && a != "--to"; });
    EXPECT_EQ(r.status, 2) << flag;
    // Empty output shows that the valid a.mbtiles in the same list was not handled first.
    EXPECT_EQ(r.out, "") << flag;
    EXPECT_NE(r.err.find("unknown option “" + flag + "”"), std::string::npos) << r.err;
  }
  // A file that is there is a file, dash or not, as a user types its name; after "--" any name is.
  const std::string present = "-cli-test-present.mbtiles";
  // The temporary stream closes at the end of this statement, so the file is complete before
  // inspect looks for it. It lies in the working directory because a folder in front would hide
  // the leading dash.
  std::ofstream(present) << "x";
  auto there = run({"inspect", present});
  std::filesystem::remove(present);
  EXPECT_EQ(there.status, 0) << there.err;
  EXPECT_NE(there.out.find(present), std::string::npos) << there.out;
  // This file is never created, so only the "--" can let its name through; inspect tells the kind
  // from the name.
  auto dashed = run({"inspect", "--", "-odd.mbtiles"});
  EXPECT_EQ(dashed.status, 0) << dashed.err;
  EXPECT_NE(dashed.out.find("-odd.mbtiles"), std::string::npos);
  EXPECT_NE(dashed.out.find("MBTiles"), std::string::npos);
}

}  // namespace
}  // namespace quillet
