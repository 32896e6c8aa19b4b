#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <string>
#include <vector>

#include "convert/cores.hpp"
#include "convert/pipelines.hpp"

namespace quillet {
namespace {

bool has_run(const std::vector<std::string>& args, const std::vector<std::string>& run) {
  return std::search(args.begin(), args.end(), run.begin(), run.end()) != args.end();
}

std::string env_value(const EnvironmentList& env, const std::string& name) {
  for (const auto& [k, v] : env) {
    if (k == name) return v;
  }
  return "";
}

class NullSink final : public EventSink {
 public:
  void send(std::string_view, const Json&) override {}
};

struct Case {
  const char* name;
  Pipeline pipeline;
  bool reproject;
};

TEST(PipelineStages, every_gdal_stage_gets_the_thread_count_and_the_packer_nothing) {
  const Resources app{"/opt/quillet"};
  NullSink sink;
  ConvertState state;
  const JobContext job{"j", sink, state};
  const EnvironmentList env = engine_environment(app);
  for (const Case& c :
       {Case{"cog", Pipeline::kCog, false}, Case{"cog reprojected", Pipeline::kCog, true},
        Case{"raster", Pipeline::kRasterToPmtiles, false}, Case{"mbtiles", Pipeline::kMbtilesToPmtiles, false}}) {
    SCOPED_TRACE(c.name);
    const ConvertRequest req{"j", "/in/m.tif", "geotiff", "cog", "/out", c.reproject};
    const ConversionNames names = conversion_names(req, 0);
    const PipelineContext ctx{app, job, req, names, env, 3};
    const auto stages = pipeline_stages(c.pipeline, ctx);
    ASSERT_FALSE(stages.empty());
    for (const Stage& s : stages) {
      const std::string tool = s.tool.filename().string();
      if (tool == "pmtiles") {
        EXPECT_TRUE(s.environment.empty());
        continue;
      }
      EXPECT_EQ(env_value(s.environment, "GDAL_NUM_THREADS"), "3") << tool;
      EXPECT_EQ(env_value(s.environment, "GDAL_DATA"), env_value(env, "GDAL_DATA")) << tool;
      if (tool == "gdalwarp") {
        EXPECT_TRUE(has_run(s.arguments, {"-multi", "-wo", "NUM_THREADS=3"}));
      }
      const bool writes_cog = has_run(s.arguments, {"-of", "COG"});
      EXPECT_EQ(has_run(s.arguments, {"-co", "NUM_THREADS=3"}), writes_cog) << tool;
      EXPECT_EQ(has_run(s.arguments, {"-co", "PREDICTOR=YES"}), writes_cog) << tool;
    }
  }
}

TEST(PipelineStages, reprojected_cog_warps_to_the_scratch_raster_then_writes_the_cog_from_it) {
  const Resources app{"/opt/quillet"};
  NullSink sink;
  ConvertState state;
  const JobContext job{"j", sink, state};
  const EnvironmentList env;
  const ConvertRequest req{"j", "/in/m.tif", "geotiff", "cog", "/out", true};
  const ConversionNames names = conversion_names(req, 0);
  PipelineContext ctx{app, job, req, names, env, 2};
  ctx.cog_predictor = false;
  const auto stages = pipeline_stages(Pipeline::kCog, ctx);
  ASSERT_EQ(stages.size(), 2u);
  const std::string scratch = names.scratch_raster.string();
  EXPECT_EQ(stages[0].tool.filename(), "gdalwarp");
  EXPECT_EQ(stages[0].arguments.back(), scratch);
  EXPECT_TRUE(has_run(stages[0].arguments, {"-of", "GTiff"}));
  EXPECT_EQ(stages[1].tool.filename(), "gdal_translate");
  EXPECT_TRUE(has_run(stages[1].arguments, {scratch, names.scratch_output.string()}));
  EXPECT_FALSE(has_run(stages[1].arguments, {"-co", "PREDICTOR=YES"}));
  // One stage text, ranges that meet and end at 1.
  EXPECT_EQ(stages[0].text, "Reprojecting to Web Mercator + writing COG");
  EXPECT_EQ(stages[1].text, stages[0].text);
  EXPECT_DOUBLE_EQ(stages[0].start, 0.0);
  EXPECT_DOUBLE_EQ(stages[0].start + stages[0].span, stages[1].start);
  EXPECT_DOUBLE_EQ(stages[1].start + stages[1].span, 1.0);
}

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

TEST(UsableCores, follows_the_affinity_mask) {
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  const unsigned all = usable_cores();
  EXPECT_EQ(all, static_cast<unsigned>(CPU_COUNT(&saved)));
  int first = 0;
  while (!CPU_ISSET(first, &saved)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  EXPECT_EQ(usable_cores(), 1u);
  ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
  EXPECT_EQ(usable_cores(), all);
}

}  // namespace
}  // namespace quillet
