// LERC elevation packages end to end: inspected as elevation, converted through the dispatcher
// to a Float32 COG in Web Mercator, read back pixel for pixel with the system's GDAL.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "app/commands.hpp"
#include "convert/runner.hpp"
#include "lerc_fixtures.hpp"
#include "lib/startup.hpp"
#include "support/recording_sink.hpp"
#include "tpk/elevation_raster.hpp"
#include "tpk_fixtures.hpp"

namespace quillet {
namespace {

namespace fs = std::filesystem;
using namespace quillet::testing;

// Builds small tile packages of LERC heights, puts them through the app's dispatcher and checks
// what comes out. The first test encodes the heights of height_at into two tiles, inspects and
// converts the package, then turns the COG into raw pixels and compares each with height_at again,
// so one function supplies both input and expectation. The second plants a bad tile between good
// ones and checks the failure's text and the folder left behind. Each case has its own temporary
// folder, sink and App, so cases share no state.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A failing tool records a non-fatal failure and yields an empty string, so the calling test
// carries on; r.error() is read only when there is no result.
std::string system_tool(const std::string& tool, const std::vector<std::string>& args) {
  auto r = run_tool_once(fs::path("/usr/bin") / tool, args, {});
  EXPECT_TRUE(r) << tool << ": " << (r ? "" : r.error());
  return r ? *r : "";
}

// How the heights are stored in the tiles; it selects the variant of height_at, the encoder, and
// the pixel size used when reading back.
enum class Stored { kFloat, kDouble, kShort };

// Heights Float32 holds exactly; steps only a double holds for doubles, whole metres for shorts.
double height_at(uint64_t x, uint64_t y, Stored stored = Stored::kFloat) {
  // x and y are pixels of the whole zoom level, not of a tile, so overlapping tiles agree on a
  // shared sample. At x 2304, y 2816: 812.5 + 0.75 * 204 - 0.125 * 350 = 921.75.
  const double h = 812.5 + 0.75 * static_cast<double>(x % 300) - 0.125 * static_cast<double>(y % 411);
  // The same point as a short: 921 - 32767 + 5120 % 3 = -31844. The result stays above -32768, so
  // no height can be mistaken for the no-data value.
  if (stored == Stored::kShort) return std::floor(h) - 32767 + static_cast<double>((x + y) % 3);
  // Near 1000 neighbouring floats lie about 6e-5 apart, so a step of 1e-9 vanishes if the doubles
  // pass through Float32 anywhere on the way.
  return stored == Stored::kDouble ? h + 1e-9 * static_cast<double>(x % 7) : h;
}

std::string encoded(const std::vector<double>& h, uint32_t side, Stored stored) {
  // Narrowing to float loses nothing here: the heights are multiples of 0.125 well within a
  // float's precision, and NaN stays NaN.
  if (stored == Stored::kFloat) return test::lerc2_blob(std::vector<float>(h.begin(), h.end()), side);
  return test::lerc2_typed_blob(h, side, stored == Stored::kDouble ? 7 : 2);
}

// The raster's values, its no-data value as NaN.
std::vector<double> raster_values(const std::string& bytes, Stored stored, double no_data) {
  const std::size_t size = stored == Stored::kDouble ? 8 : stored == Stored::kShort ? 2 : 4;
  // The division drops a trailing partial pixel, so the caller has to check the number of values
  // against the raster's size.
  std::vector<double> out(bytes.size() / size);
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (stored == Stored::kDouble) {
      // Copied with memcpy because the bytes of a string need not be aligned for a double; the
      // values are taken in the machine's own byte order.
      std::memcpy(&out[i], bytes.data() + i * 8, 8);
    } else if (stored == Stored::kShort) {
      int16_t v = 0;
      std::memcpy(&v, bytes.data() + i * 2, 2);
      // A short has no NaN, so its no-data number is turned into one here; the floating-point
      // types carry NaN in their bytes and ignore no_data.
      out[i] = v == no_data ? kNaN : v;
    } else {
      float f = 0;
      std::memcpy(&f, bytes.data() + i * 4, 4);
      out[i] = f;
    }
  }
  return out;
}

// The output goes into the folder that holds the input, which lets the tests list one folder to
// see all that a run left there. Reprojection is off, yet EPSG:3857 is expected of the result.
Json cog_request(const fs::path& input, const fs::path& dir) {
  return {{"id", "e"},
          {"inputPath", input.string()},
          {"kind", "tpkx"},
          {"outputFormat", "cog"},
          {"outputDir", dir.string()},
          {"reproject", false}};
}

TEST(ElevationCog, a_lerc_package_becomes_a_web_mercator_cog_of_its_heights_in_their_type) {
  struct Case {
    const char* name;
    uint32_t side;
    Stored stored;
    const char* type;
    // As gdalinfo's JSON gives it: the string "NaN" for floating-point bands, a number for shorts.
    Json no_data;
  };
  // The shorts reach -32767, the type's lowest but one: no-data is -32768.
  const Case cases[] = {{"LERC2 257", 257, Stored::kFloat, "Float32", "NaN"},
                        {"LERC2 256", 256, Stored::kFloat, "Float32", "NaN"},
                        {"LERC2 of doubles, 257", 257, Stored::kDouble, "Float64", "NaN"},
                        {"LERC2 of shorts, 256", 256, Stored::kShort, "Int16", -32768}};
  constexpr uint32_t kZoom = 5;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir temp("quillet-elevation-cog");
    // Tiles 5/9/11 and 5/10/12 (diagonal neighbours), one with a corner without data.
    const std::vector<std::pair<uint32_t, uint32_t>> placed = {{9, 11}, {10, 12}};
    std::vector<SlotTile> slots;
    for (const auto& [col, row] : placed) {
      std::vector<double> h(std::size_t{c.side} * c.side);
      for (uint32_t j = 0; j < c.side; ++j) {
        for (uint32_t i = 0; i < c.side; ++i) {
          // Only tile 9/11 has the hole, 16 × 16 = 256 pixels in its top left corner. Tiles start
          // 256 pixels apart even when they are 257 wide, so the last row and column repeat the
          // neighbour's first.
          h[std::size_t{j} * c.side + i] = col == 9 && i < 16 && j < 16
                                               ? kNaN
                                               : height_at(uint64_t{col} * 256 + i, uint64_t{row} * 256 + j, c.stored);
        }
      }
      // A bundle holds 128 × 128 slots, row by row: tile 9/11 goes to 11 * 128 + 9 = 1417. Both
      // tiles have row and column below 128 and so belong to the bundle R0000C0000.
      slots.push_back({row * 128 + col, encoded(h, c.side, c.stored)});
    }
    RootJsonOptions options;
    options.format = "LERC";
    options.lods = web_lods(0, kZoom);
    const fs::path input = temp.path() / "dem.tpkx";
    write_zip(input, {{"root.json", root_json(options)}, {"tile/L05/R0000C0000.bundle", make_v2_bundle(slots), true}});

    test::RecordingSink sink;
    App app{Resources{*executable_dir()}, sink};
    const CallOutcome inspected = app.dispatcher().call("inspect_path", Json{{"path", input.string()}}.dump());
    ASSERT_TRUE(inspected.ok) << inspected.value.dump();
    EXPECT_EQ(inspected.value["validation"]["code"], "ok");
    EXPECT_EQ(inspected.value["outputs"], Json({"cog"}));
    EXPECT_EQ(inspected.value["bandSummary"], "elevation (LERC)");

    const CallOutcome outcome =
        app.dispatcher().call("convert_file", Json{{"req", cog_request(input, temp.path())}}.dump());
    ASSERT_TRUE(outcome.ok) << outcome.value.dump();
    // Listed before the read-back below adds its own files to the folder; a leftover working file
    // would show up here.
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(temp.path())) names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"dem.tpkx", "dem_cog.tif"}));

    const fs::path cog = temp.path() / "dem_cog.tif";
    const Json info = Json::parse(system_tool("gdalinfo", {"-json", cog.string()}));
    EXPECT_EQ(info["bands"][0]["type"], c.type);
    EXPECT_EQ(info["bands"][0]["noDataValue"], c.no_data);
    EXPECT_EQ(info["metadata"]["IMAGE_STRUCTURE"]["LAYOUT"], "COG");
    EXPECT_NE(info["coordinateSystem"]["wkt"].get<std::string>().find("\"EPSG\",3857"), std::string::npos);
    // 1 for tiles of 257 samples, otherwise 0. Two tiles 256 apart then span 256 + 257 = 513
    // pixels, or 512.
    const uint32_t extra = c.side - 256;
    ASSERT_EQ(info["size"], Json({512 + extra, 512 + extra}));
    // Metres per pixel: the world's width over 256 * 2^5 = 8192 pixels.
    const double res = 2 * kWebMercatorHalfWorld / (256 << kZoom);
    // Samples of a 257 tile lie on the corners of the grid, so the raster begins half a pixel
    // further west, and below half a pixel further north; with 256 the shift is zero.
    EXPECT_NEAR(info["geoTransform"][0].get<double>(), -kWebMercatorHalfWorld + 9 * 256 * res - extra * res / 2, 1e-6);
    EXPECT_NEAR(info["geoTransform"][3].get<double>(), kWebMercatorHalfWorld - 11 * 256 * res + extra * res / 2, 1e-6);

    const fs::path raw = temp.path() / "back.f32";
    system_tool("gdal_translate", {"-q", "-of", "ENVI", cog.string(), raw.string()});
    const std::vector<double> got =
        raster_values(read_file(raw), c.stored, c.no_data.is_number() ? c.no_data.get<double>() : 0.0);
    // Fatal, because the loop below indexes got by the expected size.
    ASSERT_EQ(got.size(), std::size_t{512 + extra} * (512 + extra));
    std::size_t wrong = 0, heights = 0;
    for (uint32_t y = 0; y < 512 + extra; ++y) {
      for (uint32_t x = 0; x < 512 + extra; ++x) {
        const uint64_t gx = 9 * 256 + x, gy = 11 * 256 + y;
        // Stays NaN where neither tile reaches: the two quadrants off the diagonal must come back
        // as no data.
        double want = kNaN;
        for (const auto& [col, row] : placed) {
          const uint64_t x0 = uint64_t{col} * 256, y0 = uint64_t{row} * 256;
          if (gx < x0 || gy < y0 || gx >= x0 + c.side || gy >= y0 + c.side) continue;
          want = col == 9 && gx - x0 < 16 && gy - y0 < 16 ? kNaN : height_at(gx, gy, c.stored);
        }
        const double have = got[std::size_t{y} * (512 + extra) + x];
        heights += !std::isnan(want);
        // NaN equals nothing, itself included, so no data needs its own test. Every mismatch is
        // counted, but only the first five are printed.
        if (!(std::isnan(want) ? std::isnan(have) : have == want) && ++wrong <= 5) {
          ADD_FAILURE() << "pixel " << x << "," << y << ": " << have << " not " << want;
        }
      }
    }
    EXPECT_EQ(wrong, 0u);
    // Guards the expectation itself, so that a raster expected to be all NaN could not pass. For
    // 257: 2 * 66049 - 256 for the hole - 1 for the corner sample both tiles hold = 131841.
    EXPECT_EQ(heights, 2 * std::size_t{c.side} * c.side - 256 - (extra != 0 ? 1 : 0));
  }
}

TEST(ElevationCog, a_tile_that_does_not_decode_or_crashes_the_decoder_fails_naming_it_and_leaves_nothing) {
  std::ifstream in(fs::path(QUILLET_LERC_DATA) / "lerc2_huffman_crash.bin", std::ios::binary);
  std::string crash(4096, '\0');
  // The buffer is larger than the file, so the read ends short and gcount tells the real length; a
  // missing file gives 0 and stops at the assertion.
  in.read(crash.data(), static_cast<std::streamsize>(crash.size()));
  crash.resize(static_cast<std::size_t>(in.gcount()));
  ASSERT_EQ(crash.size(), 264u);
  const std::string kCantRead = "The elevation tile 2/1/1 of “dem.tpkx” can't be read: ";
  struct Case {
    const char* name;
    std::string blob;
    std::vector<std::string> messages;  // how the failure begins: one of these
  };
  // Messages that end in an open bracket stop before the error number or exit status, which the
  // test leaves open.
  const Case cases[] = {
      {"not LERC", std::string(100, '\x07'), {kCantRead + "it is not LERC data (error "}},
      {"a size no tile has",
       test::lerc2_blob(std::vector<float>(300 * 300, 1.0F), 300),
       {"The elevation tile 2/1/1 of “dem.tpkx” holds 300 × 300 heights; its tiles should all hold 256 × 256."}},
      // liblerc aborts (glibc's heap check), or a sanitized decoder reports and exits.
      {"liblerc aborts",
       crash,
       {kCantRead + "the decoder crashed on it (ended by signal 6).",
        kCantRead + "the decoder ended without answering (exit status "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir temp("quillet-elevation-cog");
    RootJsonOptions options;
    options.format = "LERC";
    options.lods = web_lods(0, 2);
    const fs::path input = temp.path() / "dem.tpkx";
    // Good tiles before and after: the decoder has answered before the bad one, and the next is
    // on its way to it when the bad one fails the run.
    const std::string good = test::lerc2_blob(std::vector<float>(256 * 256, 4.0F), 256);
    // Slots 128 to 130 are row 1, columns 0 to 2, so the bad blob is tile 2/1/1, the one the
    // messages name.
    write_zip(input,
              {{"root.json", root_json(options)},
               {"tile/L02/R0000C0000.bundle", make_v2_bundle({{128 + 0, good}, {128 + 1, c.blob}, {128 + 2, good}})}});
    test::RecordingSink sink;
    App app{Resources{*executable_dir()}, sink};
    const CallOutcome outcome =
        app.dispatcher().call("convert_file", Json{{"req", cog_request(input, temp.path())}}.dump());
    ASSERT_FALSE(outcome.ok);
    const std::string text = outcome.value.get<std::string>();
    bool matched = false;
    // rfind from position 0 can match only at the start, which makes this a prefix test.
    for (const std::string& m : c.messages) matched = matched || text.rfind(m, 0) == 0;
    EXPECT_TRUE(matched) << text;
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(temp.path())) ++files;
    // The one file is the input package: no partial COG or working file may remain.
    EXPECT_EQ(files, 1u);
  }
}

}  // namespace
}  // namespace quillet
