// Inspection and the runner with the real GDAL utilities of the engine tree, on real rasters
// and on rasters made here with gdal_translate.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <tuple>

#include "convert/engine.hpp"
#include "convert/inspect.hpp"
#include "convert/preview.hpp"
#include "convert/runner.hpp"
#include "support/temp_dir.hpp"
#include "test_support.hpp"

namespace quillet {
namespace {

using test::data_dir;

// The function-local static is built on the first call and then shared, so all tests that call
// this run against the same engine tree.
const Resources& app() {
  static const Resources handle{test::resource_dir()};
  return handle;
}

using ScratchDir = test::TempDir;

// Makes a raster with gdal_translate from the engine tree; the test stops when that fails.
void translate(const std::vector<std::string>& arguments) {
  auto r = run_tool_once(gdal_tool_path(app(), "gdal_translate"), arguments, engine_environment(app()));
  ASSERT_TRUE(r) << r.error();
}

// One expected inspection answer. Rows of the table test name a file under the geotiff data
// folder; rasters made during a test leave `file` empty and pass their path to expect_inspection
// separately.
struct RasterCase {
  std::string file;
  std::string kind;
  std::string code;
  // Empty means the answer must carry no code; the comparison is still made, so a code turning up
  // there fails the case.
  std::optional<uint32_t> epsg;
  std::string crs_name;
  std::string band_summary;
  bool data_raster;
  // Leaving this out of a row asserts that no zoom is reported; it does not skip the check.
  std::optional<uint32_t> native_zoom = std::nullopt;
  std::vector<std::string> outputs = {"cog", "pmtiles"};  // when the verdict is "ok"
};

// Compares one inspection answer field by field. A failed ASSERT leaves only this helper, so a
// loop over cases goes on to the next one, and the trace names the path that failed.
void expect_inspection(const std::filesystem::path& path, const RasterCase& c) {
  SCOPED_TRACE(path.string());
  auto r = inspect_path(app(), path);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->kind, c.kind);
  EXPECT_EQ(r->validation.code, c.code);
  EXPECT_EQ(r->epsg, c.epsg);
  EXPECT_EQ(r->crs_name, c.crs_name);
  EXPECT_EQ(r->band_summary, c.band_summary);
  EXPECT_EQ(r->data_raster, c.data_raster);
  // Outputs are offered only with an "ok" verdict. For any other code the list must be empty,
  // whatever the row's default says.
  EXPECT_EQ(r->outputs, c.code == "ok" ? c.outputs : std::vector<std::string>{});
  // The size is taken from the disk at run time, so it also holds for rasters whose length depends
  // on the GDAL that wrote them.
  EXPECT_EQ(r->size_bytes, std::filesystem::file_size(path));
  EXPECT_EQ(r->native_max_zoom, c.native_zoom);
}

TEST(GdalInspect, real_rasters) {
  const std::vector<RasterCase> cases = {
      {"utm11n_nad27_byte_20x20.tif", "geotiff", "ok", 26711, "NAD27 / UTM zone 11N", "1-band Byte", true, 11},
      {"cog_wgs84_rgb_100px.tif", "cog", "ok", 4326, "WGS 84", "3-band Byte", false, 7},
      // A COG from before the layout marker is one by its structure.
      {"cog_3857_rgb_jpeg.tif", "cog", "ok", 3857, "WGS 84 / Pseudo-Mercator", "3-band Byte", false, 18},
      // CRSs whose only identifiers are on their units have no code; a footprint reaching off the
      // disk of the Earth gives no zoom.
      {"cog_geos_rgb.tif", "cog", "ok", std::nullopt, "unnamed", "3-band Byte", false},
      // A palette image is a picture.
      {"palette_lcc.tif", "geotiff", "ok", std::nullopt, "Lambert Conformal Conic", "1-band Byte", false, 5},
      // Another world: COG in its own coordinate system only.
      {"mars_mercator.tif", "geotiff", "ok", std::nullopt, "Mercator MARS", "1-band Byte", true, std::nullopt, {"cog"}},
      {"elev_float32_geog_odd_datum.tif", "geotiff", "ok", std::nullopt,
       "geographic, Unknown based on Delambre 1810 (Belgium) ellipsoid", "1-band Float32", true, 14},
      // Ground control points only: no footprint to take a zoom from.
      {"gcps_wgs84_uint16.tif", "geotiff", "ok", 4326, "WGS 84", "1-band UInt16", true},
      {"utm12n_rgba_uint16.tif", "geotiff", "ok", 32612, "WGS 84 / UTM zone 12N", "4-band UInt16", true, 16},
      {"nogeoref_rgb.tif", "geotiff", "no_crs", std::nullopt, "", "3-band Byte", false},
      {"rotated_nocrs.tif", "geotiff", "no_crs", std::nullopt, "", "1-band Byte", true},
  };
  for (const auto& c : cases) expect_inspection(data_dir() / "geotiff" / c.file, c);
}

TEST(GdalInspect, rasters_made_with_gdal) {
  ScratchDir dir;
  const std::string byte_tif = (data_dir() / "geotiff" / "utm11n_nad27_byte_20x20.tif").string();
  const std::string plain_tif = (data_dir() / "geotiff" / "nogeoref_rgb.tif").string();

  // Corners without a coordinate system: -a_ullr places the raster from (0, 50) to (100, 0), yet
  // the verdict stays "no_crs", because a placement alone does not say where on Earth it lies.
  translate({"-q", "-a_ullr", "0", "50", "100", "0", plain_tif, (dir / "no_crs.tif").string()});
  expect_inspection(dir / "no_crs.tif", {"", "geotiff", "no_crs", std::nullopt, "", "3-band Byte", false});

  // The source is 20 by 20 pixels, so corners (0, 0) and (20, 20) give steps of +1 in both
  // directions from origin 0: the identity transform, where map coordinates equal pixel
  // coordinates. That counts as not georeferenced even though EPSG:4326 is set.
  translate({"-q", "-a_srs", "EPSG:4326", "-a_ullr", "0", "0", "20", "20", byte_tif, (dir / "identity.tif").string()});
  expect_inspection(dir / "identity.tif", {"", "geotiff", "not_georeferenced", 4326, "WGS 84", "1-band Byte", true});

  // Each -gcp is pixel, line, x, y: pixel (0, 0) lies at -108, 45, pixel (100, 0) at -107, 45 and
  // pixel (0, 50) at -108, 44. Control points are enough for "ok", but no native zoom is expected
  // from them.
  translate({"-q", "-a_srs", "EPSG:4326", "-gcp", "0", "0",  "-108", "45", "-gcp",    "100",
             "0",  "-107",   "45",        "-gcp", "0", "50", "-108", "44", plain_tif, (dir / "gcps.tif").string()});
  expect_inspection(dir / "gcps.tif", {"", "geotiff", "ok", 4326, "WGS 84", "3-band Byte", false});

  // The same pixels rewritten as a COG: only the kind changes, while the code 26711, the band
  // summary and zoom 11 match the source's row in real_rasters.
  translate({"-q", "-of", "COG", byte_tif, (dir / "made.tif").string()});
  expect_inspection(dir / "made.tif", {"", "cog", "ok", 26711, "NAD27 / UTM zone 11N", "1-band Byte", true, 11});
}

TEST(GdalInspect, tile_packages_are_read_by_our_own_reader_not_gdalinfo) {
  // An engine tree without gdalinfo: tile packages are inspected all the same.
  const Resources no_tools{std::filesystem::temp_directory_path() / "quillet-no-engine-here"};
  const auto packages = data_dir().parent_path() / "tpk" / "data";
  struct Case {
    std::filesystem::path path;
    std::string kind;
    std::optional<uint32_t> max_zoom;  // nothing: refused; the real packages start at zoom 0
    // The whole message expected in the validation; empty for a package that is accepted.
    std::string refusal;
  };
  const Case cases[] = {
      {data_dir() / "tpkx" / "esri_usa_z0-5.tpkx", "tpkx", 5, ""},
      {packages / "states_filled_v1_z0-4.tpk", "tpk", 4, ""},
      {packages / "nonstandard_levelids_z2-4.tpk", "tpk", std::nullopt,
       "this .tpk uses a non-standard tiling scheme (level 0 resolution doesn't match the standard web map scale). "
       "Re-export as .tpkx from ArcGIS Pro."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    // A refused package is still a successful call: the refusal travels in the validation, not as
    // an error, so both outcomes pass the ASSERT below.
    auto r = inspect_path(no_tools, c.path);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->kind, c.kind);
    EXPECT_EQ(r->size_bytes, std::filesystem::file_size(c.path));
    EXPECT_FALSE(r->data_raster);
    // Kind and size are filled in even for a refused package, which is why they are checked above
    // this branch; zoom, code and outputs must stay empty.
    if (!c.max_zoom) {
      EXPECT_EQ(r->validation, (Validation{"unsupported", c.refusal}));
      EXPECT_EQ(r->native_max_zoom, std::nullopt);
      EXPECT_EQ(r->epsg, std::nullopt);
      EXPECT_TRUE(r->outputs.empty());
      continue;
    }
    EXPECT_EQ(r->validation, (Validation{"ok", ""}));
    EXPECT_EQ(r->min_zoom_floor, 0U);
    EXPECT_EQ(r->native_max_zoom, c.max_zoom);
    EXPECT_EQ(r->epsg, 3857U);
    EXPECT_EQ(r->crs_name, "Web Mercator");
    EXPECT_EQ(r->outputs, std::vector<std::string>{"pmtiles"});
  }
}

TEST(GdalInspect, failures_of_the_tool) {
  ScratchDir dir;
  // This folder is never created, so the tool lookup itself fails and the message must name the
  // full path that was tried.
  const Resources empty{dir / "no_resources"};
  auto missing = inspect_path(empty, data_dir() / "geotiff" / "utm11n_nad27_byte_20x20.tif");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "gdalinfo failed: engine not found: " +
                (dir / "no_resources" / "binaries" / "gdal" / "Library" / "bin" / "gdalinfo").string());

  // A TIFF header and nothing more: gdalinfo's whole standard error, untrimmed.
  std::ofstream(dir / "text.tif") << std::string("II*\0not a tiff\n", 15);
  auto bad = inspect_path(app(), dir / "text.tif");
  ASSERT_FALSE(bad);
  // Only the two ends are compared, since the text between them is GDAL's own and includes the
  // path. The final line break in the second check shows that nothing was trimmed.
  EXPECT_TRUE(bad.error().starts_with("gdalinfo failed: ERROR 1: ")) << bad.error();
  EXPECT_TRUE(bad.error().ends_with("'.\n")) << bad.error();

  auto absent = inspect_path(app(), dir / "absent.tif");
  ASSERT_FALSE(absent);
  EXPECT_TRUE(absent.error().starts_with("gdalinfo failed: ")) << absent.error();
}

TEST(GdalRunner, gdal_progress_on_standard_output_moves_the_bar) {
  ScratchDir dir;
  test::RecordingSink sink;
  ConvertState state;
  const JobContext job{"job-1", sink, state};
  // The last two numbers are where the stage starts and how much of the bar it spans: 0.1 + 0.8 =
  // 0.9, the final fraction expected below.
  const Stage stage{
      gdal_tool_path(app(), "gdal_translate"),
      {"-of", "COG", (data_dir() / "geotiff" / "utm11n_nad27_byte_20x20.tif").string(), (dir / "out.tif").string()},
      engine_environment(app()),
      "Writing COG",
      0.1,
      0.8};
  const Status status = run_engine_stage(job, stage);
  ASSERT_TRUE(status) << status.error();
  const auto fractions = sink.fractions();
  // A start, an end and at least one event between them. Stopping here also keeps front() and
  // back() off an empty list.
  ASSERT_GE(fractions.size(), 3U);
  EXPECT_DOUBLE_EQ(fractions.front(), 0.1);
  EXPECT_DOUBLE_EQ(fractions.back(), 0.9);
  // At least one event from the tool's own percentages, strictly inside the stage.
  bool inside = false;
  // The first and last events are skipped, so with three events only index 1 is looked at. A
  // repeat of the starting 0.1 does not count, but an event at 0.9 does. Writing i + 1 < size()
  // avoids the unsigned wrap that size() - 1 would have on an empty list.
  for (std::size_t i = 1; i + 1 < fractions.size(); ++i) inside = inside || (fractions[i] > 0.1 && fractions[i] <= 0.9);
  EXPECT_TRUE(inside) << ::testing::PrintToString(fractions);
  EXPECT_TRUE(std::filesystem::exists(dir / "out.tif"));
}

TEST(GdalRunner, a_failing_gdal_tool_gives_its_error_line) {
  ScratchDir dir;
  test::RecordingSink sink;
  ConvertState state;
  const JobContext job{"job-2", sink, state};
  const Stage stage{gdal_tool_path(app(), "gdal_translate"),
                    {"-of", "COG", (dir / "absent.tif").string(), (dir / "out.tif").string()},
                    engine_environment(app()),
                    "Writing COG",
                    0.0,
                    1.0};
  const Status status = run_engine_stage(job, stage);
  ASSERT_FALSE(status);
  // The match is exact: the tool's name, then its error line without a trailing line break, unlike
  // inspection, which passes on the whole standard error.
  EXPECT_EQ(status.error(),
            "gdal_translate failed: ERROR 4: " + (dir / "absent.tif").string() + ": No such file or directory");
}

}  // namespace
}  // namespace quillet

namespace quillet {
namespace {

// The PNG's own width and height, from its IHDR chunk.
std::pair<uint32_t, uint32_t> png_size(const std::string& png) {
  auto be32 = [&](size_t at) {
    uint32_t v = 0;
    // PNG integers are stored most significant byte first, so 00 00 04 00 becomes 0x400 = 1024.
    // The cast to unsigned char stops bytes of 0x80 and above from being sign-extended and setting
    // all the higher bits.
    for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(png[at + i]);
    return v;
  };
  // The signature takes 8 bytes, the chunk length 4 and the chunk type 4, so the width starts at
  // 16 and the height at 20. Data too short to hold both gives 0 by 0 instead of an out-of-range
  // read.
  return png.size() > 24 ? std::pair{be32(16), be32(20)} : std::pair{0U, 0U};
}

TEST(GdalPreview, draws_a_bounded_png_placed_by_its_corners) {
  struct Case {
    const char* file;
    // Zero means the exact size is not pinned; the bound and the agreement with the PNG header are
    // still checked.
    uint64_t width, height;
  };
  const std::vector<Case> cases = {
      {"cog_3857_rgb_jpeg.tif", 1024, 1024},         // a COG: drawn from its overviews, at the bound
      {"cog_wgs84_rgb_100px.tif", 100, 100},         // small: its own size
      {"elev_int16_utm10n_mt_hood.tif", 1013, 799},  // data values, stretched to grey
      {"palette_lcc.tif", 0, 0},                     // a palette, expanded to colours
      {"utm12n_rgba_uint16.tif", 0, 0},              // four 16-bit bands
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto image = preview_image(app(), data_dir() / "geotiff" / c.file, nullptr);
    ASSERT_TRUE(image) << image.error();
    ASSERT_GE(image->png.size(), 8U);
    // Byte 0 of the signature is not a letter; the name follows in bytes 1 to 3.
    EXPECT_EQ(image->png.substr(1, 3), "PNG");
    const auto [w, h] = png_size(image->png);
    EXPECT_EQ(w, image->width);
    EXPECT_EQ(h, image->height);
    EXPECT_LE(std::max(w, h), kMaxPreviewSide);
    if (c.width != 0) {
      EXPECT_EQ(image->width, c.width);
      EXPECT_EQ(image->height, c.height);
    }
    // The size must be settled before the four elements are indexed below.
    ASSERT_EQ(image->footprint.size(), 4U);
    // std::tie makes a tuple of references, which lets the corners be named without copying them.
    // They run clockwise from the top left.
    const auto& [top_left, top_right, bottom_right, bottom_left] =
        std::tie(image->footprint[0], image->footprint[1], image->footprint[2], image->footprint[3]);
    // Each corner is longitude, then latitude: west must be less than east, and north greater than
    // south. A mirrored image or a different corner order would fail here.
    EXPECT_LT(top_left[0], top_right[0]);
    EXPECT_LT(bottom_left[0], bottom_right[0]);
    EXPECT_GT(top_left[1], bottom_left[1]);
    EXPECT_GT(top_right[1], bottom_right[1]);
  }
  auto none = preview_image(app(), data_dir() / "geotiff" / "nogeoref_rgb.tif", nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "the raster has no place on the map (no WGS 84 footprint)");
}

TEST(GdalInspect, a_raster_answer_carries_its_corners_and_an_archive_answer_its_tiles) {
  auto raster = inspect_path(app(), data_dir() / "geotiff" / "cog_wgs84_rgb_100px.tif");
  ASSERT_TRUE(raster) << raster.error();
  ASSERT_EQ(raster->footprint.size(), 4U);
  for (const auto& [lon, lat] : raster->footprint) {
    EXPECT_TRUE(std::isfinite(lon) && std::isfinite(lat));
  }
  auto archive = inspect_path(app(), data_dir() / "pmtiles" / "unclustered_png_z1.pmtiles");
  ASSERT_TRUE(archive) << archive.error();
  EXPECT_EQ(archive->kind, "pmtiles");
  EXPECT_EQ(archive->tile_count, 2U);
  EXPECT_EQ(archive->tile_format, "png");
  auto damaged = inspect_path(app(), data_dir() / "pmtiles" / "invalid_not_pmtiles.pmtiles");
  // A damaged archive is answered with an "unsupported" verdict, whereas a damaged TIFF makes the
  // inspection call itself fail.
  ASSERT_TRUE(damaged) << damaged.error();
  EXPECT_EQ(damaged->validation.code, "unsupported");
}

}  // namespace
}  // namespace quillet
