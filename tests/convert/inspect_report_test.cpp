// Inspection answers: gdalinfo reports (verdicts, layout, bands, CRS code and name) and tile
// package checks.

#include "convert/inspect_report.hpp"

#include <gtest/gtest.h>

#include "base/text.hpp"
#include "support/file_names.hpp"
#include "tpk/lerc_tile.hpp"

namespace quillet {
namespace {

// The code 4326 sits directly inside the outermost element, which makes it the code of the CRS
// itself.
const char* const kWgs84Wkt =
    "GEOGCRS[\"WGS 84\",\n    DATUM[\"World Geodetic System 1984\",\n        ELLIPSOID[\"WGS "
    "84\",6378137,298.257223563,\n"
    "            LENGTHUNIT[\"metre\",1]]],\n    PRIMEM[\"Greenwich\",0,\n        "
    "ANGLEUNIT[\"degree\",0.0174532925199433]],\n"
    "    CS[ellipsoidal,2],\n        AXIS[\"geodetic latitude (Lat)\",north,\n            ORDER[1],\n"
    "            ANGLEUNIT[\"degree\",0.0174532925199433]],\n    ID[\"EPSG\",4326]]";

// As GDAL 3.6 writes a geostationary CRS: identifiers only on units and parameters.
const char* const kGeosWkt =
    "PROJCRS[\"unnamed\",\n    BASEGEOGCRS[\"unknown\",\n        DATUM[\"unnamed\",\n"
    "            ELLIPSOID[\"Spheroid\",6378137,298.2572221,\n                LENGTHUNIT[\"metre\",1,\n"
    "                    ID[\"EPSG\",9001]]]],\n        PRIMEM[\"Greenwich\",0,\n"
    "            ANGLEUNIT[\"degree\",0.0174532925199433,\n                ID[\"EPSG\",9122]]]],\n"
    "    CONVERSION[\"unknown\",\n        METHOD[\"Geostationary Satellite (Sweep X)\"],\n"
    "        PARAMETER[\"Longitude of natural origin\",-75,\n            ANGLEUNIT[\"degree\",0.0174532925199433],\n"
    "            ID[\"EPSG\",8802]]],\n    CS[Cartesian,2],\n        AXIS[\"easting\",east,\n            ORDER[1],\n"
    "            LENGTHUNIT[\"metre\",1,\n                ID[\"EPSG\",9001]]]]";

// A report that passes each check: a CRS, half-degree pixels starting at 180° west and 90° north,
// and three Byte bands. Tests change one part of it, so a differing answer comes from that part.
Json base_report() {
  return Json{{"coordinateSystem", {{"wkt", kWgs84Wkt}}},
              {"geoTransform", {-180.0, 0.5, 0.0, 90.0, 0.0, -0.5}},
              {"bands", Json::array({{{"band", 1}, {"type", "Byte"}},
                                     {{"band", 2}, {"type", "Byte"}},
                                     {{"band", 3}, {"type", "Byte"}}})}};
}

// Goes through text because interpret_raster_report parses what gdalinfo prints. The size 1234 is
// arbitrary and is looked for again in size_bytes.
InspectResult interpret(const Json& report, const std::filesystem::path& path = "/data/map.tif") {
  auto r = interpret_raster_report(report.dump(), path, 1234);
  EXPECT_TRUE(r) << r.error();
  // After a parse failure the test has already been marked as failed; the default result lets the
  // caller go on without reading a value that isn't there.
  return r ? *r : InspectResult{};
}

struct VerdictCase {
  const char* name;
  Json report;
  std::string code;
};

// Takes the report by value, so calls can be nested and the original stays whole. A null value
// removes the key, which is how the tests build reports where a member is absent; it can't be used
// to store a JSON null.
Json with(Json report, const char* key, Json value) {
  if (value.is_null()) {
    report.erase(key);
  } else {
    report[key] = std::move(value);
  }
  return report;
}

// This is the whole value of "gcps", not just the list, so a case that adds a CRS to the control
// points takes the inner gcpList from it.
const Json kOneGcp = {{"gcpList", Json::array({{{"pixel", 0}, {"line", 0}, {"x", -108.0}, {"y", 45.0}}})}};
// In GDAL's order x = 0 + 1·column + 0·row and y = 0 + 0·column + 1·row, so pixels map to their
// own numbers. GDAL uses this as the default for a raster without a location, hence it counts as
// no georeferencing.
const Json kIdentity = {0, 1, 0, 0, 0, 1};

// The CRS is judged before the location: a report lacking both is no_crs. With a CRS, the raster
// counts as placed if it has six transform values other than the identity, or at least one control
// point. A CRS found only on the control points is as good as one on the raster.
TEST(InspectReport, verdicts_in_order) {
  // In the non-number case the string "1" reads as 0, so the transform becomes 0, 0, 0, 0, 0, 1.
  // That differs from the identity and the verdict is ok, while a transform of the wrong length or
  // type is treated as absent.
  const std::vector<VerdictCase> cases = {
      {"CRS and a geotransform", base_report(), "ok"},
      {"CRS and the identity transform", with(base_report(), "geoTransform", kIdentity), "not_georeferenced"},
      {"CRS, identity transform and one control point",
       with(with(base_report(), "geoTransform", kIdentity), "gcps", kOneGcp), "ok"},
      {"CRS and no geotransform", with(base_report(), "geoTransform", nullptr), "not_georeferenced"},
      {"CRS and an empty control point list",
       with(with(base_report(), "geoTransform", nullptr), "gcps", {{"gcpList", Json::array()}}), "not_georeferenced"},
      {"geotransform of five values", with(base_report(), "geoTransform", {0, 1, 0, 0, 0}), "not_georeferenced"},
      {"geotransform that is no array", with(base_report(), "geoTransform", "0,1,0,0,0,1"), "not_georeferenced"},
      {"a non-number reads as 0, so this is no identity", with(base_report(), "geoTransform", {0, "1", 0, 0, 0, 1}),
       "ok"},
      {"no CRS, whatever the location", with(base_report(), "coordinateSystem", nullptr), "no_crs"},
      {"no CRS and no geotransform", with(with(base_report(), "coordinateSystem", nullptr), "geoTransform", nullptr),
       "no_crs"},
      {"white-space CRS", with(base_report(), "coordinateSystem", {{"wkt", " \n\t "}}), "no_crs"},
      {"CRS of another JSON type", with(base_report(), "coordinateSystem", {{"wkt", 4326}}), "no_crs"},
      {"CRS only on the control points",
       with(with(with(base_report(), "coordinateSystem", nullptr), "geoTransform", nullptr), "gcps",
            {{"coordinateSystem", {{"wkt", kWgs84Wkt}}}, {"gcpList", kOneGcp["gcpList"]}}),
       "ok"},
  };
  for (const auto& c : cases) {
    const InspectResult r = interpret(c.report);
    EXPECT_EQ(r.validation.code, c.code) << c.name;
    // Vectors compare in order, so cog has to come before pmtiles. A raster that fails validation
    // is offered no output.
    const std::vector<std::string> expected_outputs =
        c.code == "ok" ? std::vector<std::string>{"cog", "pmtiles"} : std::vector<std::string>{};
    EXPECT_EQ(r.outputs, expected_outputs) << c.name;
  }
}

TEST(InspectReport, verdict_messages_name_the_file) {
  // The name goes through path_from_utf8 so that Ü survives whatever encoding the platform uses
  // for paths; the message has to give it back as UTF-8, without the directory.
  const InspectResult no_crs =
      interpret(with(base_report(), "coordinateSystem", nullptr), path_from_utf8("/data/Übersicht.tif"));
  EXPECT_EQ(
      no_crs.validation.message,
      "\u201c\u00dcbersicht.tif\u201d has no coordinate system. Quillet can't place it on the map. If a .prj/.tfw "
      "file came with this image, drop it in too.");
  EXPECT_FALSE(no_crs.epsg);
  EXPECT_EQ(no_crs.crs_name, "");

  // A file name that can't be shown as text is replaced by the word "file" in the message, which
  // keeps the message valid text.
  const InspectResult plain =
      interpret(with(base_report(), "geoTransform", nullptr), "/data" / test::not_text_name(".tif"));
  EXPECT_EQ(plain.validation.message,
            "\u201c"
            "file\u201d isn't georeferenced (no location information). This looks like a plain image, not a map.");
  EXPECT_EQ(plain.epsg, 4326U) << "computed for every verdict";

  const InspectResult good = interpret(base_report());
  EXPECT_EQ(good.validation.message, "");
  EXPECT_EQ(good.kind, "geotiff");
  EXPECT_EQ(good.epsg, 4326U);
  EXPECT_EQ(good.crs_name, "WGS 84");
  EXPECT_EQ(good.size_bytes, 1234U);
  // Zoom limits belong to tile packages. A raster report leaves the maximum unset and the floor at
  // 0.
  EXPECT_FALSE(good.native_max_zoom);
  EXPECT_EQ(good.min_zoom_floor, 0U);
}

// Here coordinateSystem is present but its WKT is empty, which must count as missing. The code and
// the name both have to come from the control points' CRS, not just the verdict.
TEST(InspectReport, control_point_crs_gives_code_and_name) {
  Json report = with(with(base_report(), "coordinateSystem", {{"wkt", ""}}), "geoTransform", nullptr);
  report["gcps"] = {{"coordinateSystem", {{"wkt", kWgs84Wkt}}}, {"gcpList", kOneGcp["gcpList"]}};
  const InspectResult r = interpret(report);
  EXPECT_EQ(r.validation.code, "ok");
  EXPECT_EQ(r.epsg, 4326U);
  EXPECT_EQ(r.crs_name, "WGS 84");
}

// The layout is compared without regard to letter case but must match in full: a trailing space or
// an extra letter makes the file an ordinary geotiff. A layout that is a number is no match and no
// error.
TEST(InspectReport, layout_decides_cog) {
  const std::vector<std::pair<Json, std::string>> cases = {{"COG", "cog"},      {"cog", "cog"},      {"CoG", "cog"},
                                                           {"COG ", "geotiff"}, {"COGS", "geotiff"}, {1, "geotiff"}};
  for (const auto& [layout, kind] : cases) {
    Json report = base_report();
    report["metadata"] = {{"IMAGE_STRUCTURE", {{"LAYOUT", layout}, {"COMPRESSION", "DEFLATE"}}}};
    EXPECT_EQ(interpret(report).kind, kind) << layout.dump();
  }
  EXPECT_EQ(interpret(base_report()).kind, "geotiff");
}

TEST(InspectReport, band_summary_and_data_raster) {
  // Builds the bands array with numbers from 1, as gdalinfo gives them. A null type leaves the
  // "type" key out instead of storing null.
  const auto bands_of = [](std::vector<Json> types) {
    Json bands = Json::array();
    for (auto& t : types) {
      Json band = {{"band", bands.size() + 1}};
      if (!t.is_null()) band["type"] = t;
      bands.push_back(band);
    }
    return bands;
  };
  struct Case {
    Json bands;
    std::string summary;
    bool data;
  };
  // The summary is the band count and the first band's type. So Byte, Byte, byte still reads
  // "3-band Byte", and a first band without a type leaves "3-band " with its trailing space. Of
  // the bands without a colour table here, just three or four that all say exactly "Byte" are a
  // picture; two Byte bands or a lower-case "byte" make it a data raster. Bands that are no array
  // are handled like an empty one.
  const std::vector<Case> cases = {
      {bands_of({"Byte", "Byte", "Byte"}), "3-band Byte", false},
      {bands_of({"Byte", "Byte", "Byte", "Byte"}), "4-band Byte", false},
      {bands_of({"Byte", "Byte"}), "2-band Byte", true},
      {bands_of({"UInt16", "UInt16", "UInt16"}), "3-band UInt16", true},
      {bands_of({"Byte", "Byte", "byte"}), "3-band Byte", true},
      {bands_of({"Float32"}), "1-band Float32", true},
      {bands_of({nullptr, "Byte", "Byte"}), "3-band ", true},
      {Json::array(), "", true},
      {"three", "", true},
  };
  for (const auto& c : cases) {
    const InspectResult r = interpret(with(base_report(), "bands", c.bands));
    EXPECT_EQ(r.band_summary, c.summary) << c.bands.dump();
    EXPECT_EQ(r.data_raster, c.data) << c.bands.dump();
  }
  // Passing null removes "bands" altogether, which must give the same answer as an empty array.
  const InspectResult none = interpret(with(base_report(), "bands", nullptr));
  EXPECT_EQ(none.band_summary, "");
  EXPECT_TRUE(none.data_raster);

  // One band with a colour table is a palette picture, when its values are bytes.
  const Json table = {{"entries", Json::array({{0, 0, 0, 255}, {255, 0, 0, 255}})}};
  // The band is a whole JSON object here, since the colour table is part of what decides and
  // bands_of sets just the number and type.
  struct PaletteCase {
    Json band;
    bool data;
  };
  const std::vector<PaletteCase> palettes = {
      {{{"band", 1}, {"type", "Byte"}, {"colorInterpretation", "Palette"}, {"colorTable", table}}, false},
      {{{"band", 1}, {"type", "UInt16"}, {"colorInterpretation", "Palette"}, {"colorTable", table}}, true},
      {{{"band", 1}, {"type", "Byte"}, {"colorInterpretation", "Gray"}}, true},
  };
  for (const auto& c : palettes) {
    EXPECT_EQ(interpret(with(base_report(), "bands", Json::array({c.band}))).data_raster, c.data) << c.band.dump();
  }
}

TEST(InspectReport, refuses_a_report_that_is_not_json) {
  // The array is cut off in the middle, as when gdalinfo's output ends early. This must come back
  // as an error and not as an exception or an empty result.
  auto r = interpret_raster_report("{\"bands\": [", "/data/map.tif", 0);
  ASSERT_FALSE(r);
  // Just the start of the message is compared, so the test doesn't depend on how the parser words
  // its complaint.
  EXPECT_TRUE(r.error().starts_with("could not parse gdalinfo output: ")) << r.error();
}

// An identifier counts when it stands directly inside the outermost element. In the
// Pseudo-Mercator text 4326 belongs to the base CRS and 3856 to the conversion, both one level
// deeper, so the answer is 3857. An ID that is itself the outermost element has no CRS around it
// and gives nothing.
TEST(InspectReport, epsg_of_the_crs_itself) {
  // If brackets in names were counted, "odd ]] name [" would take the depth from 1 to 0 and 1234
  // would be missed. The code 99999999999 doesn't fit in 32 bits, whose largest value is
  // 4294967295, so the earlier 4326 stands.
  const std::vector<std::pair<std::string, std::optional<uint32_t>>> cases = {
      {kWgs84Wkt, 4326},
      {kGeosWkt, std::nullopt},
      {"PROJCRS[\"WGS 84 / Pseudo-Mercator\",BASEGEOGCRS[\"WGS 84\",ID[\"EPSG\",4326]],"
       "CONVERSION[\"Popular Visualisation Pseudo-Mercator\",ID[\"EPSG\",3856]],ID[\"EPSG\",3857]]",
       3857},
      // WKT1: the code is quoted and its element is AUTHORITY.
      {"PROJCS[\"NAD27 / UTM zone 11N\",GEOGCS[\"NAD27\",AUTHORITY[\"EPSG\",\"4267\"]],UNIT[\"metre\",1,"
       "AUTHORITY[\"EPSG\",\"9001\"]],AUTHORITY[\"EPSG\",\"26711\"]]",
       26711},
      {"PROJCS[\"x\",UNIT[\"metre\",1,AUTHORITY[\"EPSG\",\"9001\"]]]", std::nullopt},
      // Brackets inside quoted names do not change the depth.
      {"GEOGCRS[\"odd ]] name [\",DATUM[\"d\",ELLIPSOID[\"e\",1,2,ID[\"EPSG\",7030]]],ID[\"EPSG\",1234]]", 1234},
      {"GEOGCRS[\"odd [[ name\",DATUM[\"d\",ID[\"EPSG\",6326]]]", std::nullopt},
      // Several own identifiers: the last that parses.
      {"GEOGCRS[\"g\",ID[\"EPSG\",4326],ID[\"EPSG\",4979]]", 4979},
      {"GEOGCRS[\"g\",ID[\"EPSG\",4326],ID[\"EPSG\",99999999999]]", 4326},
      {"GEOGCRS[\"g\",ID[\"ESRI\",102100]]", std::nullopt},
      {"GEOGCRS[\"g\",ID[\"EPSG\",\"none\"]]", std::nullopt},
      // Parentheses are WKT delimiters too.
      {"GEOGCS(\"g\",DATUM(\"d\",AUTHORITY(\"EPSG\",\"6326\")),AUTHORITY(\"EPSG\",\"4326\"))", 4326},
      {"ID[\"EPSG\",3857]", std::nullopt},
      {"EPSG\",", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [wkt, expected] : cases) EXPECT_EQ(epsg_from_wkt(wkt), expected) << wkt;
}

// The name is taken by its quotes alone, without parsing the WKT. An empty name, a missing closing
// quote and no quotes at all give the same empty string.
TEST(InspectReport, crs_name_between_the_first_two_quotes) {
  EXPECT_EQ(crs_name_from_wkt(kWgs84Wkt), "WGS 84");
  EXPECT_EQ(crs_name_from_wkt("PROJCRS[\"\",ID[\"EPSG\",1]]"), "");
  EXPECT_EQ(crs_name_from_wkt("PROJCRS[\"only one"), "");
  EXPECT_EQ(crs_name_from_wkt("PROJCRS[]"), "");
}

// A name that is "unknown" as a whole, in any letter case, is replaced: by the EPSG code if there
// is one, otherwise by the kind of CRS and its datum. The datum is found even inside BASEGEOGCRS.
// If it is missing or is itself "unknown", the text says "unnamed". "unknown projection" is more
// than that one word and is kept.
TEST(InspectReport, a_crs_named_unknown_is_shown_as_what_it_is) {
  struct Case {
    const char* wkt;
    // Passed in by the test and not read from the WKT, so the WGS 84 case shows that a real name
    // wins over a known code.
    std::optional<uint32_t> epsg;
    const char* shown;
  };
  const Case cases[] = {
      {R"(GEOGCRS["unknown",DATUM["Unknown based on GRS 1980 ellipsoid",ELLIPSOID["GRS 1980",6378137,298.2]]])",
       std::nullopt, "geographic, Unknown based on GRS 1980 ellipsoid"},
      {R"(GEOGCRS["Unknown",DATUM["unknown",ELLIPSOID["x",6378137,298.2]]])", std::nullopt, "geographic, unnamed"},
      {R"(GEOGCS["unknown",SPHEROID["x",6378137,298.2]])", std::nullopt, "geographic, unnamed"},
      {R"(PROJCRS["unknown",BASEGEOGCRS["NAD83",DATUM["North American Datum 1983"]]])", std::nullopt,
       "projected, North American Datum 1983"},
      {R"(PROJCRS["unknown",ID["EPSG",32612]])", 32612, "EPSG:32612"},
      // A name of its own stays as it is.
      {R"(GEOGCRS["WGS 84",DATUM["World Geodetic System 1984"]])", 4326, "WGS 84"},
      {R"(PROJCRS["unknown projection",DATUM["x"]])", std::nullopt, "unknown projection"},
  };
  for (const Case& c : cases) EXPECT_EQ(crs_display_name(c.wkt, c.epsg), c.shown) << c.wkt;
}

TEST(InspectReport, tile_package_answers) {
  struct Case {
    const char* kind;
    // Holds either the range of levels or the reason for refusal, so one table drives both
    // branches of the loop.
    Result<LevelRange> checked;
  };
  const Case cases[] = {
      {"tpk", LevelRange{0, 4}},
      {"tpkx", LevelRange{2, 17}},
      {"tpk", fail("this .tpk contains no tile bundles.")},
      {"tpkx", fail("this .tpkx uses 512px tiles; only standard 256px caches are supported.")},
  };
  for (const Case& c : cases) {
    // No extent is passed, so an accepted package ends with an empty footprint.
    const InspectResult r = interpret_package_check(c.checked, c.kind, 42);
    SCOPED_TRACE(r.validation.message);
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.size_bytes, 42u);
    EXPECT_FALSE(r.data_raster);
    EXPECT_EQ(r.band_summary, "");
    // The refusal text must arrive unchanged as the validation message, and everything that
    // describes the map stays at its default.
    if (!c.checked) {
      EXPECT_EQ(r.validation, (Validation{"unsupported", c.checked.error()}));
      EXPECT_EQ(r.native_max_zoom, std::nullopt);
      EXPECT_EQ(r.min_zoom_floor, 0u);
      EXPECT_EQ(r.epsg, std::nullopt);
      EXPECT_EQ(r.crs_name, "");
      EXPECT_TRUE(r.outputs.empty());
      // A refused package has no level range, so reading c.checked below would be invalid.
      continue;
    }
    EXPECT_EQ(r.validation, (Validation{"ok", ""}));
    EXPECT_EQ(r.native_max_zoom, c.checked->max_level);
    // The lowest level becomes the floor: the package with levels 2 to 17 gives a floor of 2 and a
    // native maximum of 17.
    EXPECT_EQ(r.min_zoom_floor, c.checked->min_level);
    EXPECT_EQ(r.epsg, 3857u);
    EXPECT_EQ(r.crs_name, "Web Mercator");
    EXPECT_EQ(r.outputs, std::vector<std::string>{"pmtiles"});
    EXPECT_TRUE(r.footprint.empty());
  }
}

// The extent is given as lowest x, lowest y, highest x, highest y in metres. The footprint is
// longitude and latitude for each corner, starting at the upper left and going clockwise.
TEST(InspectReport, a_package_extent_in_web_mercator_becomes_its_corners_in_degrees) {
  constexpr double kHalfWorld = 20037508.342789244;  // metres from the middle to 180°
  const InspectResult r =
      interpret_package_check(LevelRange{0, 3}, "tpkx", 1, std::array{-kHalfWorld / 2, 0.0, kHalfWorld, kHalfWorld});
  // Stops the test here when the count is wrong, since the loop indexes four corners.
  ASSERT_EQ(r.footprint.size(), 4U);
  // Half of the half-world westwards is -90°. The full half-world northwards is about 85.0511°,
  // where the square Web Mercator map ends, and y = 0 is the equator.
  const std::vector<std::array<double, 2>> expected = {{-90, 85.0511287798}, {180, 85.0511287798}, {180, 0}, {-90, 0}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_NEAR(r.footprint[i][0], expected[i][0], 1e-6) << i;
    EXPECT_NEAR(r.footprint[i][1], expected[i][1], 1e-6) << i;
  }
  // A refused package has no place, extent or not.
  EXPECT_TRUE(interpret_package_check(fail("no"), "tpk", 1, std::array{0.0, 0.0, 1.0, 1.0}).footprint.empty());
}

TEST(InspectReport, an_elevation_package_is_offered_as_a_cog_of_heights_where_lerc_decodes) {
  // The third value of LevelRange marks the tiles as elevation. The answer depends on whether this
  // build can decode LERC, so the test checks whichever branch applies.
  const InspectResult r = interpret_package_check(LevelRange{3, 12, true}, "tpkx", 42);
  // The package itself passed its check, so the refusal has to come from interpret_package_check
  // asking for the decoder.
  if (!lerc_decoding_available()) {
    EXPECT_EQ(
        r.validation,
        (Validation{"unsupported",
                    "this .tpkx holds LERC elevation tiles, and this build of Quillet Tile Converter can't decode "
                    "them."}));
    EXPECT_TRUE(r.outputs.empty());
    return;
  }
  EXPECT_EQ(r.validation, (Validation{"ok", ""}));
  // Heights are not a picture, so pmtiles is not offered, and data_raster is true where ordinary
  // packages have false.
  EXPECT_EQ(r.outputs, std::vector<std::string>{"cog"});
  EXPECT_TRUE(r.data_raster);
  EXPECT_EQ(r.band_summary, "elevation (LERC)");
  EXPECT_EQ(r.native_max_zoom, 12u);
  EXPECT_EQ(r.epsg, 3857u);
}

}  // namespace
}  // namespace quillet
