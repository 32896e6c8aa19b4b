// The conversion plan with the real tools: a request is checked against what the input is, and
// the engine's report of the input is read once per conversion, counted through a gdalinfo that
// notes each run before it hands over to the real one.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/text.hpp"
#include "convert/claims.hpp"
#include "convert/planner.hpp"
#include "convert/runner.hpp"
#include "lib/startup.hpp"
#include "support/recording_sink.hpp"
#include "support/temp_dir.hpp"

namespace quillet {
namespace {

namespace fs = std::filesystem;

const fs::path kGeotiff = QUILLET_GEOTIFF_DATA;

// A sidecar's system for a raster placed without one.
constexpr const char* kUtm33nWkt =
    R"(PROJCS["WGS 84 / UTM zone 33N",GEOGCS["WGS 84",DATUM["WGS_1984",SPHEROID["WGS 84",6378137,298.257223563]],)"
    R"(PRIMEM["Greenwich",0],UNIT["degree",0.0174532925199433]],PROJECTION["Transverse_Mercator"],)"
    R"(PARAMETER["latitude_of_origin",0],PARAMETER["central_meridian",15],PARAMETER["scale_factor",0.9996],)"
    R"(PARAMETER["false_easting",500000],PARAMETER["false_northing",0],UNIT["metre",1],AUTHORITY["EPSG","32633"]])";

ConvertRequest request(const fs::path& input, const std::string& kind, const std::string& format, const fs::path& dir,
                       bool reproject = false) {
  ConvertRequest req{"job-plan", path_utf8(input), kind, format, path_utf8(dir), reproject};
  req.overwrite = true;
  return req;
}

class PlanTest : public ::testing::Test {
 protected:
  fs::path copy_in(const fs::path& source) {
    const fs::path target = m_dir / source.filename();
    fs::copy_file(source, target, fs::copy_options::overwrite_existing);
    return target;
  }

  test::TempDir m_temp{"quillet-plan"};
  const fs::path m_dir = m_temp.path();
  const Resources m_app{*executable_dir()};
  test::RecordingSink m_sink;
  ConvertState m_state;
  OutputClaims m_claims;
};

TEST_F(PlanTest, a_request_that_is_not_what_the_input_is_or_can_become_is_refused_before_any_tool_writes) {
  struct Case {
    const char* name;
    fs::path input;
    const char* kind;
    const char* format;
    std::string refusal;
  };
  const fs::path tpkx = fs::path(QUILLET_TPKX_DATA) / "esri_usa_z0-5.tpkx";
  const fs::path mbtiles = fs::path(QUILLET_MBTILES_DATA) / "geography_class_png_z0-1.mbtiles";
  const Case cases[] = {
      {"a tile package sent as a COG", tpkx, "cog", "cog",
       "\u201Cesri_usa_z0-5.tpkx\u201D is a .tpkx tile package, not a Cloud-Optimized GeoTIFF as the request says; "
       "inspect it again and convert it as what it is."},
      {"a GeoTIFF of a kind nobody has", kGeotiff / "utm18n_rgb_byte.tif", "weird", "pmtiles",
       "\u201Cutm18n_rgb_byte.tif\u201D is a GeoTIFF, not \u201Cweird\u201D as the request says; inspect it again "
       "and convert it as what it is."},
      {"an MBTiles file sent as a raster", mbtiles, "geotiff", "pmtiles",
       "\u201Cgeography_class_png_z0-1.mbtiles\u201D is an MBTiles file, not a GeoTIFF as the request says; inspect "
       "it again and convert it as what it is."},
      {"an MBTiles file asked to become a COG", mbtiles, "mbtiles", "cog",
       "\u201Cgeography_class_png_z0-1.mbtiles\u201D can't become a COG; it can become PMTiles."},
      {"a tile package asked to become a COG", tpkx, "tpkx", "cog",
       "\u201Cesri_usa_z0-5.tpkx\u201D can't become a COG; it can become PMTiles."},
      {"a raster without a place asked for tiles", kGeotiff / "nogeoref_rgb.tif", "geotiff", "pmtiles",
       "\u201Cnogeoref_rgb.tif\u201D has no coordinate system. Quillet can't place it on the map. If a .prj/.tfw "
       "file came with this image, drop it in too."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path input = copy_in(c.input);
    const ConvertRequest req = request(input, c.kind, c.format, m_dir);
    const JobContext job{req.id, m_sink, m_state};
    auto planned = plan_conversion(m_app, req, job);
    ASSERT_FALSE(planned);
    EXPECT_EQ(planned.error(), c.refusal);
    // The run refuses alike, with nothing written and no stage shown.
    auto run = convert_file(m_app, m_claims, job, req);
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error(), c.refusal);
    EXPECT_TRUE(m_sink.events().empty());
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(m_dir)) left.insert(e.path().filename().string());
    EXPECT_EQ(left, std::set<std::string>{input.filename().string()});
    fs::remove(input);
  }
}

TEST_F(PlanTest, the_plan_takes_the_kind_and_the_borrowed_system_from_the_inspection) {
  // A COG sent as a GeoTIFF is planned as the COG it is; a raster without a system of its own
  // borrows the one of its .prj.
  const fs::path cog = copy_in(kGeotiff / "cog_3857_rgb_jpeg.tif");
  const ConvertRequest req = request(cog, "geotiff", "pmtiles", m_dir);
  const JobContext job{req.id, m_sink, m_state};
  auto planned = plan_conversion(m_app, req, job);
  ASSERT_TRUE(planned) << planned.error();
  EXPECT_EQ(planned->request.kind, "cog");
  EXPECT_EQ(planned->pipeline, Pipeline::kRasterToPmtiles);
  ASSERT_TRUE(planned->report.has_value());
  EXPECT_TRUE(planned->source_srs.empty());
  EXPECT_EQ(planned->names.output, m_dir / "cog_3857_rgb_jpeg.pmtiles");

  // Kept as it is only when it is a COG, whatever the request calls it.
  struct KeptCase {
    fs::path input;
    const char* kind;
    Chain chain;
  };
  for (const KeptCase& c : {KeptCase{cog, "geotiff", Chain::kKeptCog},
                            KeptCase{copy_in(kGeotiff / "utm18n_rgb_byte.tif"), "cog", Chain::kCog}}) {
    auto kept = plan_conversion(m_app, request(c.input, c.kind, "cog", m_dir), job);
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(kept->chain, c.chain) << c.input;
  }

  const fs::path bare = copy_in(kGeotiff / "rotated_nocrs.tif");
  std::ofstream(m_dir / "rotated_nocrs.prj") << kUtm33nWkt;
  auto borrowed = plan_conversion(m_app, request(bare, "geotiff", "cog", m_dir), job);
  ASSERT_TRUE(borrowed) << borrowed.error();
  EXPECT_NE(borrowed->source_srs.find("32633"), std::string::npos) << borrowed->source_srs;
  // A palette raster's COG goes without the predictor.
  auto palette = plan_conversion(m_app, request(copy_in(kGeotiff / "palette_lcc.tif"), "geotiff", "cog", m_dir), job);
  ASSERT_TRUE(palette) << palette.error();
  EXPECT_FALSE(palette->cog_predictor);
  EXPECT_TRUE(borrowed->cog_predictor);
}

#ifndef _WIN32
// An engine tree whose gdalinfo writes its arguments to a log, one line a run, then runs the real one.
class CountedReportTest : public PlanTest {
 protected:
  void SetUp() override {
    const fs::path real = *executable_dir() / "binaries" / "gdal" / "Library";
    const fs::path bin = m_root / "binaries" / "gdal" / "Library" / "bin";
    fs::create_directories(bin);
    fs::create_directory_symlink(real / "share", m_root / "binaries" / "gdal" / "Library" / "share");
    for (const char* tool : {"gdalwarp", "gdal_translate", "gdaladdo"}) {
      fs::create_symlink(fs::canonical(real / "bin" / tool), bin / tool);
    }
    fs::create_symlink(fs::canonical(*executable_dir() / "binaries" / "pmtiles"), m_root / "binaries" / "pmtiles");
    const fs::path script = bin / "gdalinfo";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << m_log.string() << "'\nexec '"
                          << fs::canonical(real / "bin" / "gdalinfo").string() << "' \"$@\"\n";
    fs::permissions(script, fs::perms::owner_all);
  }

  // The gdalinfo runs on `input` since the last call.
  std::size_t reports_of(const fs::path& input) {
    std::ifstream in(m_log);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) {
      if (line.ends_with(" " + input.string())) ++n;
    }
    std::ofstream(m_log, std::ios::trunc).flush();
    return n;
  }

  test::TempDir m_engine{"quillet-plan-engine"};
  const fs::path m_root = m_engine.path();
  const fs::path m_log = m_engine.path() / "gdalinfo.log";
};

TEST_F(CountedReportTest, a_conversion_reads_the_inputs_report_once) {
  struct Case {
    const char* name;
    fs::path source;
    const char* format;
    bool reproject;
    bool prj;             // a .prj beside a raster without a system: the system is borrowed
    std::size_t reports;  // engine reports of the input the whole run takes
  };
  const Case cases[] = {
      {"COG", kGeotiff / "utm18n_rgb_byte.tif", "cog", false, false, 1},
      {"COG in Web Mercator", kGeotiff / "utm18n_rgb_byte.tif", "cog", true, false, 1},
      {"COG in Web Mercator of a borrowed system", kGeotiff / "rotated_nocrs.tif", "cog", true, true, 1},
      {"PMTiles of a picture", kGeotiff / "utm18n_rgb_byte.tif", "pmtiles", false, false, 1},
      // The stretch of data values needs their statistics: a second read, with -mm.
      {"PMTiles of heights", kGeotiff / "elev_int16_utm10n_mt_hood.tif", "pmtiles", false, false, 2},
  };
  const Resources counted{m_root};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path input = copy_in(c.source);
    if (c.prj) std::ofstream(m_dir / (input.stem().string() + ".prj")) << kUtm33nWkt;
    ConvertRequest req = request(input, "geotiff", c.format, m_dir, c.reproject);
    if (c.format == std::string("pmtiles")) req.zoom = {8, 10};
    const JobContext job{req.id, m_sink, m_state};
    reports_of(input);
    auto run = convert_file(counted, m_claims, job, req);
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(reports_of(input), c.reports);
  }
}
#endif

}  // namespace
}  // namespace quillet
