#pragma once
// The chains of tool runs, one per (kind, output format) pair the planner chose.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "convert/engine.hpp"
#include "convert/output_names.hpp"
#include "convert/pipeline_choice.hpp"
#include "convert/raster_report.hpp"
#include "convert/runner.hpp"
#include "lib/progress.hpp"
#include "lib/records.hpp"

namespace quillet {

struct PipelineContext {
  const Resources& app;
  const JobContext& job;
  const ConvertRequest& req;
  const ConversionNames& names;
  const EnvironmentList& env;  // the engine environment, built once per conversion
  unsigned threads = 1;        // cores the GDAL tools may use (usable_cores() in a real run)
  bool cog_predictor = true;   // PREDICTOR=YES for COG output; off for colour-table rasters
  // The system of a raster that has none of its own (a sidecar's WKT or "EPSG:N"); "" otherwise.
  std::string source_srs = std::string();
  // The engine's report of a raster input, read once by the plan; none for tile sets. A chain
  // run without one reads it itself, once.
  const Json* input_report = nullptr;
};

// What the raster to PMTiles chain decided from the input's report before tiling.
struct RasterTiling {
  std::optional<uint32_t> top_zoom;     // warp to this zoom's resolution; none keeps the raster's own
  std::optional<uint32_t> low_zoom;     // lowest overview level; none lets the tool choose
  std::vector<std::string> stretch;     // gdal_translate arguments that turn data values into a picture
  bool palette = false;                 // palette indexes: warped by nearest neighbour
  std::optional<MercatorClip> clip;     // a raster reaching past the projection's latitudes: cut there
  std::optional<uint32_t> native_zoom;  // the zoom nearest the raster's own resolution, when known
};

// The tiling for a request's zoom choice, the input's nearest zoom (when known) and the stretch.
RasterTiling raster_tiling(const ZoomChoice& zoom, std::optional<uint32_t> native_zoom,
                           std::vector<std::string> stretch);

// Decides from the input's report (`ctx.input_report`) how a chain that reprojects it (`tiles`:
// one that tiles it too) treats it; refuses one of another world. A data raster's stretch takes
// a second read, of its statistics. Shared by the run and its estimate, so both plan alike.
Result<RasterTiling> plan_raster(const PipelineContext& ctx, bool tiles);

// The tool stages of a chain as data (the tile package chains run no tool: they read the package
// in-process into the archive and list no stage). The raster reading before the raster chains is
// not a stage either; its outcome is `tiling`.
std::vector<Stage> pipeline_stages(Pipeline pipeline, const PipelineContext& ctx, const RasterTiling& tiling = {});

// The chain's stage that does `id`; none when the chain has no such stage.
const Stage* find_stage(const std::vector<Stage>& stages, StageId id);

// The warped raster as the top zoom's render sees it: its size and the place of its first column
// among that zoom's pixel columns, counted from the world's western edge.
struct RasterGrid {
  uint32_t width = 0;
  uint32_t height = 0;
  uint64_t first_column = 0;
  uint64_t first_row = 0;  // counted from the world's northern edge
  bool operator==(const RasterGrid&) const = default;
};

// The grid from a gdalinfo report of the warped raster; none when its pixels are not the zoom's
// (a band cut could not fall on a tile edge then).
std::optional<RasterGrid> warped_grid(const Json& report, uint32_t zoom);

// Columns [first, first + width) of the warped raster.
struct ColumnBand {
  uint32_t first = 0;
  uint32_t width = 0;
  bool operator==(const ColumnBand&) const = default;
};

// At most `count` bands, cut only at tile edges so no tile is rendered by two runs, holding
// numbers of tile columns that differ by at most one.
std::vector<ColumnBand> tile_column_bands(const RasterGrid& grid, std::size_t count);

// The scratch file band n is rendered into.
std::filesystem::path band_tiles_path(const ConversionNames& names, std::size_t n);

// The render stage once per band: the same run over its columns only, into the band's file,
// on one thread each (the bands are the parallel part), its span the band's share of the stage's.
std::vector<Stage> band_render_stages(const PipelineContext& ctx, const RasterTiling& tiling, const RasterGrid& grid,
                                      const std::vector<ColumnBand>& bands);

// The grid of the level below: the pixels halved, its edges out to whole pixels.
RasterGrid level_below(const RasterGrid& grid);

// A tool's text with the scratch files named as the input's working copy: users never saw them.
std::string without_scratch_names(std::string text, const ConversionNames& names, const std::string& input_path);

// True when the gdalinfo report shows a band with a colour table: differencing palette
// indices makes DEFLATE output larger, so such rasters get no predictor.
bool report_has_colour_table(std::string_view gdalinfo_json);
bool has_colour_table(const Json& report);

// The stage text while 512-pixel tiles are stitched from 256-pixel ones.
inline constexpr std::string_view kLargeTilesStage = "Building 512-pixel tiles";

// The stage text of a COG taken as it is.
inline constexpr std::string_view kKeptCogStage = "Already a COG: keeping it as it is";

// A COG asked for as a COG in its own system, with no other compression or knob: its bytes are
// copied, not written again.
bool keeps_cog_as_it_is(const PipelineContext& ctx);
Status copy_cog(const PipelineContext& ctx);

// A lossy compression asked for a raster that is not an 8-bit picture (data values, a palette,
// one grey band) is refused in a sentence; `report` is the input's gdalinfo report, if any.
Status check_lossy_choice(const PipelineContext& ctx, const Json* report);

// Every chain a conversion can run: its pipeline, told apart further by what the request asks
// (terrain tiles, 512-pixel tiles, a COG kept as it is) and what the input holds (heights).
enum class Chain { kKeptCog, kCog, kElevationCog, kRasterTiles, kLargeRasterTiles, kTerrainTiles, kTileSet };

// The chain for a pipeline; a choice the pipeline cannot carry out is refused in a sentence.
Result<Chain> chain_for(Pipeline pipeline, const PipelineContext& ctx);

// Runs the chain (one chain_for gave for the pipeline); the first failing step ends it and its
// text is the result, unchanged.
Status run_chain_of(Pipeline pipeline, Chain chain, const PipelineContext& ctx);

// chain_for, then run_chain_of.
Status run_pipeline(Pipeline pipeline, const PipelineContext& ctx);

}  // namespace quillet
