/*
 * Checks the stage lists that pipeline_stages returns for each conversion chain: which tool runs,
 * with which arguments and environment, and which share of the progress bar it covers. A test
 * builds a request, derives the file names from it, and binds both with the application paths, job
 * and environment into a context, so those locals come before the context. The last test stands
 * apart: it feeds report texts to the colour table check and needs none of that setup.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "convert/pipelines.hpp"

namespace quillet {
namespace {

// The run must appear unbroken and in order, so a flag counts only with its value right behind it:
// {"-co", "NUM_THREADS=3"} does not match when another word sits between the two.
bool has_run(const std::vector<std::string>& args, const std::vector<std::string>& run) {
  return std::search(args.begin(), args.end(), run.begin(), run.end()) != args.end();
}

// A missing name and an empty value both give "", so an expectation of "" cannot tell them apart.
// With duplicates the first entry wins.
std::string env_value(const EnvironmentList& env, const std::string& name) {
  for (const auto& [k, v] : env) {
    if (k == name) return v;
  }
  return "";
}

struct Case {
  const char* name;
  Pipeline pipeline;
  bool reproject;
};

TEST(PipelineStages, every_gdal_stage_gets_the_thread_count_the_cog_writer_its_option_only_and_the_packer_nothing) {
  const Resources app{"/opt/quillet"};
  NullEventSink sink;
  ConvertState state;
  const JobContext job{"j", sink, state};
  const EnvironmentList env = engine_environment(app);
  for (const Case& c :
       {Case{"cog", Pipeline::kCog, false}, Case{"cog reprojected", Pipeline::kCog, true},
        Case{"raster", Pipeline::kRasterToPmtiles, false}, Case{"mbtiles", Pipeline::kMbtilesToPmtiles, false}}) {
    SCOPED_TRACE(c.name);
    // The request says "cog" in the raster and mbtiles rows too; the chain under test is picked by
    // c.pipeline in the call below.
    const ConvertRequest req{"j", "/in/m.tif", "geotiff", "cog", "/out", c.reproject};
    const ConversionNames names = conversion_names(req, 0);
    // The 3 is the thread count. The literals "3" and "NUM_THREADS=3" below repeat it and have to
    // change with it.
    const PipelineContext ctx{app, job, req, names, env, 3};
    const auto stages = pipeline_stages(c.pipeline, ctx);
    // An empty list would skip the loop below and pass with nothing checked.
    ASSERT_FALSE(stages.empty());
    for (const Stage& s : stages) {
      // The stem drops folder and extension, so the comparisons hold for "gdalwarp" and
      // "gdalwarp.exe" alike.
      const std::string tool = s.tool.stem().string();
      if (tool == "pmtiles") {
        EXPECT_TRUE(s.environment.empty());
        continue;
      }
      // Read from the output format, not from the tool's name, so the plain and the reprojected
      // chain share the same expectations.
      const bool writes_cog = has_run(s.arguments, {"-of", "COG"});
      // The COG writer compresses on its own threads; the environment's on top slowed it down.
      EXPECT_EQ(env_value(s.environment, "GDAL_NUM_THREADS"), writes_cog ? "" : "3") << tool;
      // A stage that loses the thread variable must still carry the rest of the engine
      // environment; GDAL_DATA stands in for that rest.
      EXPECT_EQ(env_value(s.environment, "GDAL_DATA"), env_value(env, "GDAL_DATA")) << tool;
      if (tool == "gdalwarp") {
        EXPECT_TRUE(has_run(s.arguments, {"-multi", "-wo", "NUM_THREADS=3"}));
      }
      // Comparing two booleans checks both directions: the option must be there for the COG writer
      // and absent from the other GDAL stages.
      EXPECT_EQ(has_run(s.arguments, {"-co", "NUM_THREADS=3"}), writes_cog) << tool;
      EXPECT_EQ(has_run(s.arguments, {"-co", "PREDICTOR=YES"}), writes_cog) << tool;
    }
  }
}

TEST(PipelineStages, reprojected_cog_warps_to_the_scratch_raster_then_writes_the_cog_from_it) {
  const Resources app{"/opt/quillet"};
  NullEventSink sink;
  ConvertState state;
  const JobContext job{"j", sink, state};
  const EnvironmentList env;
  const ConvertRequest req{"j", "/in/m.tif", "geotiff", "cog", "/out", true};
  const ConversionNames names = conversion_names(req, 0);
  PipelineContext ctx{app, job, req, names, env, 2};
  // Set after construction, so this context is not const. The test above leaves the default and
  // expects PREDICTOR=YES; here the option has to disappear.
  ctx.cog_predictor = false;
  const auto stages = pipeline_stages(Pipeline::kCog, ctx);
  // Stops the test here on a mismatch, because the lines below index both stages.
  ASSERT_EQ(stages.size(), 2u);
  const std::string scratch = names.scratch_raster.string();
  EXPECT_EQ(stages[0].tool.stem(), "gdalwarp");
  EXPECT_EQ(stages[0].arguments.back(), scratch);
  EXPECT_TRUE(has_run(stages[0].arguments, {"-of", "GTiff"}));
  EXPECT_EQ(stages[1].tool.stem(), "gdal_translate");
  // The scratch raster directly before the output shows that the second stage reads what the first
  // one wrote.
  EXPECT_TRUE(has_run(stages[1].arguments, {scratch, names.scratch_output.string()}));
  EXPECT_FALSE(has_run(stages[1].arguments, {"-co", "PREDICTOR=YES"}));
}

// What the progress bar shows of each chain: the stages' texts, the fractions they cover and
// which of them give notes; and what each stage is, which the chain's own steps go by.
TEST(PipelineStages, stages_meet_end_to_end_and_rise_to_one) {
  // Holds an end where Stage holds a span, so the loop below compares the end with start + span.
  struct Range {
    StageId id;
    std::string text;
    double start, end;
  };
  struct Chain {
    const char* name;
    Pipeline pipeline;
    bool reproject;
    RasterTiling tiling;
    std::vector<Range> ranges;
    // The tile packages' in-process read covers the bar before the first stage.
    double first_start = 0;
    // With one zoom level there is no overview to build: the bar skips that share.
    bool skips_overviews = false;
  };
  const std::string both = "Reprojecting to Web Mercator + writing COG";
  const std::vector<Range> raster = {{StageId::kWarp, "Reprojecting to Web Mercator", 0, 0.45},
                                     {StageId::kRender, "Rendering tile pyramid", 0.45, 0.7},
                                     {StageId::kOverviews, "Building overviews", 0.7, 0.8},
                                     {StageId::kPack, "Packing PMTiles", 0.8, 1}};
  RasterTiling some_levels;
  some_levels.top_zoom = 8;
  some_levels.low_zoom = 3;
  // Equal top and low zoom leaves one level. Its row below takes entries 0, 1 and 3 of the shared
  // raster ranges, leaving out the overviews.
  RasterTiling one_level;
  one_level.top_zoom = one_level.low_zoom = 5;
  const Chain chains[] = {
      {"cog", Pipeline::kCog, false, {}, {{StageId::kWriteCog, "Writing Cloud-Optimized GeoTIFF", 0, 1}}},
      {"cog reprojected",
       Pipeline::kCog,
       true,
       {},
       {{StageId::kWarp, both, 0, 0.6}, {StageId::kWriteCog, both, 0.6, 1}}},
      {"raster", Pipeline::kRasterToPmtiles, false, {}, raster},
      {"raster, zoom 3-8", Pipeline::kRasterToPmtiles, false, some_levels, raster},
      {"raster, zoom 5 only", Pipeline::kRasterToPmtiles, false, one_level, {raster[0], raster[1], raster[3]}, 0, true},
      {"mbtiles", Pipeline::kMbtilesToPmtiles, false, {}, {{StageId::kPack, "Repacking to PMTiles", 0, 1}}},
      {"tpk", Pipeline::kTpkToPmtiles, false, {}, {}, 1.0},
      {"tpkx", Pipeline::kTpkxToPmtiles, false, {}, {}, 1.0},
  };
  const Resources app{"/opt/quillet"};
  NullEventSink sink;
  ConvertState state;
  const JobContext job{"j", sink, state};
  const EnvironmentList env;
  for (const Chain& c : chains) {
    SCOPED_TRACE(c.name);
    const ConvertRequest req{"j", "/in/m.tif", "geotiff", "pmtiles", "/out", c.reproject};
    const ConversionNames names = conversion_names(req, 0);
    const PipelineContext ctx{app, job, req, names, env, 2};
    const auto stages = pipeline_stages(c.pipeline, ctx, c.tiling);
    ASSERT_EQ(stages.size(), c.ranges.size());
    double reached = c.first_start;
    for (std::size_t i = 0; i < stages.size(); ++i) {
      const Stage& s = stages[i];
      EXPECT_EQ(s.text, c.ranges[i].text) << i;
      EXPECT_EQ(s.id, c.ranges[i].id) << s.text;
      // Compares addresses: the lookup must return the element inside this vector, which also
      // fails if two stages of a chain share an id.
      EXPECT_EQ(find_stage(stages, s.id), &s) << s.text;
      EXPECT_DOUBLE_EQ(s.start, c.ranges[i].start) << s.text;
      EXPECT_DOUBLE_EQ(s.start + s.span, c.ranges[i].end) << s.text;
      EXPECT_GT(s.span, 0) << s.text;
      // Only the packer's "warning: " lines are for the user; GDAL's are not.
      EXPECT_EQ(s.notes, s.tool.stem() == "pmtiles") << s.text;
      // With one zoom level, rendering ends at 0.7 and packing starts at 0.8, so a gap is expected
      // here; elsewhere each stage starts exactly where the last one ended.
      if (c.skips_overviews && s.id == StageId::kPack) {
        EXPECT_GT(s.start, reached) << s.text;
      } else {
        EXPECT_DOUBLE_EQ(s.start, reached) << s.text;
      }
      reached = s.start + s.span;
    }
    // The tpk and tpkx rows have no stages, so their value is still the first_start of 1.0.
    EXPECT_DOUBLE_EQ(reached, 1.0);
  }
}

// What counts is the colorTable key on any band, even with an empty object as its value. A
// "Palette" interpretation alone is not enough, and malformed or empty text answers false.
TEST(PipelineStages, colour_tables_are_found_in_the_report) {
  struct Row {
    const char* report;
    bool palette;
  };
  for (const Row& r : {Row{R"({"bands":[{"band":1,"colorTable":{"count":256}}]})", true},
                       Row{R"({"bands":[{"band":1},{"band":2,"colorTable":{}}]})", true},
                       Row{R"({"bands":[{"band":1,"colorInterpretation":"Palette"}]})", false},
                       Row{R"({"bands":[{"band":1},{"band":2},{"band":3}]})", false}, Row{R"({"bands":7})", false},
                       Row{"not json", false}, Row{"", false}}) {
    EXPECT_EQ(report_has_colour_table(r.report), r.palette) << r.report;
  }
}

}  // namespace
}  // namespace quillet
