/*
 * Checks the JSON form of the records that go out and the decoding of the convert request that
 * comes in. Outgoing records are compared as dumped text, which fixes the key order as well as the
 * values. Incoming text goes through decode_text, which joins parsing, the search for duplicate
 * keys and the decoding, so each refusal surfaces as one error string. The last tests take the
 * EPSG parser and the duplicate search on their own.
 */
#include <gtest/gtest.h>

#include "lib/json_args.hpp"
#include "lib/records.hpp"

namespace quillet {
namespace {

// Optional fields without a value appear as null and are not left out, so a reader finds the same
// keys in each result.
TEST(Records, inspect_result_has_every_key_in_order_with_nulls) {
  InspectResult r;
  r.kind = "mbtiles";
  r.validation = {"ok", ""};
  r.outputs = {"pmtiles"};
  EXPECT_EQ(to_json(r).dump(),
            R"({"kind":"mbtiles","validation":{"code":"ok","message":""},"nativeMaxZoom":null,"minZoomFloor":0,)"
            R"("epsg":null,"crsName":"","outputs":["pmtiles"],"sizeBytes":0,"dataRaster":false,"bandSummary":"",)"
            R"("crsSource":null,"width":0,"height":0,"compression":""})");
  // The largest 32-bit value, and below it the largest 64-bit one for the size. Both must come
  // back exactly, which would fail if the size passed through a signed integer or a double.
  r.native_max_zoom = 4294967295u;
  r.crs_source = "scan.prj";
  EXPECT_EQ(to_json(r)["crsSource"], "scan.prj");
  r.epsg = 3857;
  r.size_bytes = 18446744073709551615ull;
  const Json j = to_json(r);
  EXPECT_EQ(j["nativeMaxZoom"].get<uint64_t>(), 4294967295u);
  EXPECT_EQ(j["sizeBytes"].get<uint64_t>(), 18446744073709551615ull);
}

TEST(Records, convert_result_and_progress_key_order) {
  EXPECT_EQ(to_json(ConvertResult{"/o/m.pmtiles", 42}).dump(), R"({"outputPath":"/o/m.pmtiles","outputBytes":42})");
  EXPECT_EQ(to_json(ProgressEvent{"a-1-5", 0.5, "Packing PMTiles"}).dump(),
            R"({"id":"a-1-5","fraction":0.5,"stage":"Packing PMTiles"})");
  // A note comes after the three keys the listeners know, and only when there is one.
  EXPECT_EQ(to_json(ProgressEvent{"a-1-5", 0.25, "Repacking to PMTiles", "Reading takes longer."}).dump(),
            R"({"id":"a-1-5","fraction":0.25,"stage":"Repacking to PMTiles","note":"Reading takes longer."})");
  // An empty note is still written: what counts is whether a note was set, not whether it has any
  // text.
  EXPECT_EQ(to_json(ProgressEvent{"a-1-5", 0.25, "Repacking to PMTiles", ""}).dump(),
            R"({"id":"a-1-5","fraction":0.25,"stage":"Repacking to PMTiles","note":""})");
}

// Duplicates are refused before the decoding, since the parsed value alone can't show that a key
// came twice. If there are several, the error names the first one in the list.
Result<ConvertRequest> decode_text(const std::string& text) {
  auto parsed = parse_args(text);
  if (!parsed) return fail(parsed.error());
  if (!parsed->duplicates.empty()) return fail("duplicate field `" + parsed->duplicates.front().key + "`");
  return decode_convert_request(parsed->value);
}

// Every text must decode to the same request. Keys may come in any order, unknown ones are
// ignored, and null for zoom, assignCrs or overwrite means the same as leaving the key out. An
// array is read by position, in the order id, inputPath, kind, outputFormat, outputDir, reproject.
TEST(Records, convert_request_accepted) {
  const ConvertRequest want{"j-1-5", "/in/a.tif", "geotiff", "cog", "/out", true, {}};
  const char* accepted[] = {
      R"({"id":"j-1-5","inputPath":"/in/a.tif","kind":"geotiff","outputFormat":"cog","outputDir":"/out","reproject":true})",
      R"({"reproject":true,"outputDir":"/out","outputFormat":"cog","kind":"geotiff","inputPath":"/in/a.tif","id":"j-1-5"})",
      R"({"id":"j-1-5","inputPath":"/in/a.tif","kind":"geotiff","outputFormat":"cog","outputDir":"/out","reproject":true,"extra":{"min":1}})",
      R"({"id":"j-1-5","inputPath":"/in/a.tif","kind":"geotiff","outputFormat":"cog","outputDir":"/out","reproject":true,"zoom":null})",
      R"({"id":"j-1-5","inputPath":"/in/a.tif","kind":"geotiff","outputFormat":"cog","outputDir":"/out","reproject":true,"zoom":{"min":null,"max":null}})",
      R"(["j-1-5","/in/a.tif","geotiff","cog","/out",true])",
      R"({"id":"j-1-5","inputPath":"/in/a.tif","kind":"geotiff","outputFormat":"cog","outputDir":"/out","reproject":true,"assignCrs":null})",
      R"({"id":"j-1-5","inputPath":"/in/a.tif","kind":"geotiff","outputFormat":"cog","outputDir":"/out","reproject":true,"overwrite":false})",
      R"({"id":"j-1-5","inputPath":"/in/a.tif","kind":"geotiff","outputFormat":"cog","outputDir":"/out","reproject":true,"overwrite":null})",
  };
  for (const char* text : accepted) {
    auto req = decode_text(text);
    ASSERT_TRUE(req) << text << ": " << req.error();
    EXPECT_EQ(*req, want) << text;
  }
}

TEST(Records, convert_request_zoom_range) {
  // The text stops after "zoom": so that each case can supply the value, and the closing brace is
  // added when the request is put together.
  const std::string head =
      R"({"id":"a","inputPath":"b","kind":"c","outputFormat":"pmtiles","outputDir":"e","reproject":false,"zoom":)";
  struct Accepted {
    const char* zoom;
    ZoomChoice want;
  };
  // Either bound may be missing or null and then stays unset. Equal bounds are a valid range of
  // one level, and 3.0 counts as a whole number where 2.5 further down does not.
  const Accepted accepted[] = {
      {R"({"min":0,"max":5})", {0, 5}},
      {R"({"min":8})", {8, std::nullopt}},
      {R"({"max":24,"min":null})", {std::nullopt, 24}},
      {R"({"min":7,"max":7})", {7, 7}},
      {R"({"min":3.0,"max":4})", {3, 4}},
  };
  for (const auto& c : accepted) {
    auto req = decode_text(head + c.zoom + "}");
    ASSERT_TRUE(req) << c.zoom << ": " << req.error();
    EXPECT_EQ(req->zoom, c.want) << c.zoom;
  }
  struct Refused {
    const char* zoom;
    const char* error;
  };
  const Refused refused[] = {
      {R"({"min":6,"max":2})", "the zoom range z6\u20132 is empty: its lowest level is above its highest"},
      {R"({"min":25})", "the zoom range's min 25 is outside 0 to 24"},
      {R"({"max":-1})", "the zoom range's max -1 is outside 0 to 24"},
      {R"({"min":"3"})", "the zoom range's min is string \"3\", not a whole number from 0 to 24"},
      {R"({"max":2.5})", "the zoom range's max is floating point `2.5`, not a whole number from 0 to 24"},
      {R"([0,5])", "invalid type: sequence, expected a zoom range {\"min\", \"max\"}"},
  };
  for (const auto& c : refused) {
    auto req = decode_text(head + c.zoom + "}");
    ASSERT_FALSE(req) << c.zoom;
    EXPECT_EQ(req.error(), c.error) << c.zoom;
  }
}

// Only a fragment of each message is compared, so the rest of the wording may change without
// breaking the test.
TEST(Records, convert_request_refused) {
  struct Case {
    const char* text;
    const char* error_has;
  };
  // reproject has no default: leaving it out and setting it to null are both errors, unlike
  // overwrite, where null is accepted. The text "true" is not taken for a boolean. The array form
  // needs exactly six entries, so five and seven are refused, and the optional fields can't be
  // passed that way. Names of tiles are case-sensitive: "Terrarium" fails where "terrarium" works.
  const Case refused[] = {
      {R"({"id":"a","inputPath":"b","kind":"c","outputFormat":"d","outputDir":"e"})", "missing field `reproject`"},
      {R"({"id":"a","inputPath":"b","kind":"c","outputFormat":"d","outputDir":"e","reproject":null})",
       "expected a boolean"},
      {R"({"id":"a","inputPath":"b","kind":"c","outputFormat":"d","outputDir":"e","reproject":"true"})",
       "expected a boolean"},
      {R"({"id":null,"inputPath":"b","kind":"c","outputFormat":"d","outputDir":"e","reproject":false})",
       "expected a string"},
      {R"({"id":7,"inputPath":"b","kind":"c","outputFormat":"d","outputDir":"e","reproject":false})",
       "expected a string"},
      {R"({"id":"a","id":"b","inputPath":"b","kind":"c","outputFormat":"d","outputDir":"e","reproject":false})",
       "duplicate field `id`"},
      {R"(["a","b","c","d","e"])", "invalid length 5"},
      {R"(["a","b","c","d","e",false,1])", "invalid length 7"},
      {R"(["a","b","c","d","e","false"])", "expected a boolean"},
      {R"("just a string")", "expected struct ConvertRequest"},
      {R"(null)", "expected struct ConvertRequest"},
      {R"({"id":"a","inputPath":"b","kind":"c","outputFormat":"d","outputDir":"e","reproject":false,"assignCrs":4326})",
       "expected \"EPSG:\" and a code"},
      {R"({"id":"a","inputPath":"b","kind":"c","outputFormat":"d","outputDir":"e","reproject":false,"assignCrs":"WGS84"})",
       "expected \"EPSG:\" and a code"},
      {R"({"id":"a","inputPath":"b","kind":"c","outputFormat":"d","outputDir":"e","reproject":false,"tiles":"terrain"})",
       "invalid `tiles`: string \"terrain\", expected \"picture\", \"terrain-rgb\" or \"terrarium\""},
      {R"({"id":"a","inputPath":"b","kind":"c","outputFormat":"d","outputDir":"e","reproject":false,"tiles":"Terrarium"})",
       "invalid `tiles`"},
      {R"({"id":"a","inputPath":"b","kind":"c","outputFormat":"d","outputDir":"e","reproject":false,"tiles":1})",
       "invalid `tiles`"},
      {R"({"id":"a","inputPath":"b","kind":"c","outputFormat":"d","outputDir":"e","reproject":false,"overwrite":"yes"})",
       "invalid `overwrite`: invalid type: string \"yes\", expected a boolean"},
  };
  for (const auto& c : refused) {
    auto req = decode_text(c.text);
    ASSERT_FALSE(req) << c.text;
    EXPECT_NE(req.error().find(c.error_has), std::string::npos) << c.text << " -> " << req.error();
  }
}

TEST(Records, convert_request_tiles_default_to_a_picture) {
  // The object is left open here too: each case adds either nothing or a further ",key:value" pair
  // before the brace that closes it. Leaving tiles out and setting it to null both give "picture".
  const std::string head =
      R"({"id":"a","inputPath":"b","kind":"geotiff","outputFormat":"pmtiles","outputDir":"e","reproject":false)";
  const std::pair<const char*, const char*> cases[] = {
      {"", "picture"},
      {R"(,"tiles":null)", "picture"},
      {R"(,"tiles":"picture")", "picture"},
      {R"(,"tiles":"terrain-rgb")", "terrain-rgb"},
      {R"(,"tiles":"terrarium")", "terrarium"},
  };
  for (const auto& [extra, tiles] : cases) {
    auto req = decode_text(head + extra + "}");
    ASSERT_TRUE(req) << extra << ": " << req.error();
    EXPECT_EQ(req->tiles, tiles) << extra;
  }
}

// The system is kept as the text that was sent, "EPSG:32633", not as a bare number. The same
// request also shows that overwrite is false unless asked for.
TEST(Records, convert_request_carries_an_assigned_system) {
  auto req = decode_text(
      R"({"id":"a","inputPath":"b","kind":"geotiff","outputFormat":"cog","outputDir":"e","reproject":false,"assignCrs":"EPSG:32633"})");
  ASSERT_TRUE(req) << req.error();
  EXPECT_EQ(req->assign_crs, "EPSG:32633");
  EXPECT_FALSE(req->overwrite);
  auto replacing = decode_text(
      R"({"id":"a","inputPath":"b","kind":"geotiff","outputFormat":"cog","outputDir":"e","reproject":false,"overwrite":true})");
  ASSERT_TRUE(replacing) << replacing.error();
  EXPECT_TRUE(replacing->overwrite);
}

TEST(Records, epsg_codes) {
  // The prefix is accepted in lower case too, and what follows must be digits alone: a sign or a
  // space inside gives no code. Zero is no code either, and 99999999999 is refused because it is
  // above 4294967295, the most a uint32_t can hold.
  const std::pair<const char*, std::optional<uint32_t>> cases[] = {
      {"EPSG:4326", 4326},           {"epsg:32633", 32633},     {"EPSG:0", std::nullopt},
      {"EPSG:", std::nullopt},       {"EPSG:+5", std::nullopt}, {"EPSG:43 26", std::nullopt},
      {"ESRI:102100", std::nullopt}, {"4326", std::nullopt},    {"EPSG:99999999999", std::nullopt},
  };
  for (const auto& [text, code] : cases) EXPECT_EQ(parse_epsg_code(text), code) << text;
}

// duplicate_in takes the name of a top-level argument and finds a repeated key at that name or
// deeper inside its value. The x repeated in req.b is therefore found under "req", and the
// repeated path under its own name. An argument without duplicates gives a null pointer, which is
// why the others are checked before their key is read.
TEST(Records, duplicates_are_found_with_their_path) {
  auto parsed = parse_args(R"({"req":{"a":1,"b":{"x":1,"x":2}},"path":"p","path":"q"})");
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->duplicates.size(), 2u);
  ASSERT_NE(parsed->duplicate_in("req"), nullptr);
  EXPECT_EQ(parsed->duplicate_in("req")->key, "x");
  ASSERT_NE(parsed->duplicate_in("path"), nullptr);
  EXPECT_EQ(parsed->duplicate_in("id"), nullptr);
  // Equal keys in different objects are no duplicates.
  auto fine = parse_args(R"({"a":{"k":1},"b":{"k":2},"c":[{"k":1},{"k":2}]})");
  ASSERT_TRUE(fine);
  EXPECT_TRUE(fine->duplicates.empty());
  // Text that breaks off before the value is a parse failure, not a result with an empty list of
  // duplicates.
  EXPECT_FALSE(parse_args("{\"a\":"));
}

}  // namespace
}  // namespace quillet
