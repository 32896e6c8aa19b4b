// What a dropped file may make the tools do: open it as what its name claims and nothing else,
// read no other file it points at, and reach no network. The real tools, a loopback server
// that counts every connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include "app/commands.hpp"
#include "convert/engine.hpp"
#include "convert/runner.hpp"
#include "lib/startup.hpp"

namespace quillet {
namespace {

namespace fs = std::filesystem;

// A genuine GeoTIFF. When a test copies it and is refused, the cause must lie in what was put
// beside it, not in the map.
const fs::path kSmall = fs::path(QUILLET_TEST_DATA) / "utm11n_nad27_byte_20x20.tif";

// Accepts connections on a loopback port and counts them, reading what each sends.
class LoopbackServer {
 public:
  // The socket is bound and listening before the constructor returns, so a tool started right
  // afterwards can connect even if the thread has not run yet: the kernel queues the connection.
  LoopbackServer() {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, so parallel runs do not collide. The number is
    // known only after bind, which is why getsockname has to follow it.
    addr.sin_port = 0;
    EXPECT_EQ(::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(m_fd, 16), 0);
    socklen_t len = sizeof addr;
    ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len);
    // The port comes back in network byte order. Port 8080 is stored as the bytes 1F 90, which a
    // little-endian machine would read as 36895 without ntohs.
    m_port = ntohs(addr.sin_port);
    // Started last, because the lambda uses m_fd and the flags through `this`; all of them must be
    // set by then.
    m_thread = std::thread([this] {
      while (!m_stop) {
        pollfd p{m_fd, POLLIN, 0};
        // The 50 ms limit is what lets the loop look at m_stop again when nobody connects. A plain
        // blocking accept would leave the destructor waiting in join.
        if (::poll(&p, 1, 50) <= 0) continue;
        const int client = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        // Counted before anything is read, so a client that connects and sends nothing still shows
        // up in the total.
        ++m_connections;
        char buf[1024];
        (void)!::read(client, buf, sizeof buf);
        // An empty 404 is a complete HTTP reply, so a client gets its answer at once rather than
        // waiting. The `- 1` at the write leaves out the string's terminating zero byte.
        const char kNotFound[] = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
        (void)!::write(client, kNotFound, sizeof kNotFound - 1);
        ::close(client);
      }
    });
  }
  ~LoopbackServer() {
    // The order matters: raise the flag, wait for the thread, then close the socket. Closing first
    // would leave the thread polling a descriptor number that the process may already have reused.
    m_stop = true;
    m_thread.join();
    ::close(m_fd);
  }
  // The thread holds `this` and the object owns the socket, so a copy would close the same
  // descriptor twice.
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::string url(const std::string& name) const { return "http://127.0.0.1:" + std::to_string(m_port) + "/" + name; }
  int connections() const { return m_connections; }

 private:
  int m_fd = -1;
  int m_port = 0;
  // Written by the test's thread and read by the server's, hence atomic; the counter below is
  // shared the other way round.
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_connections{0};
  std::thread m_thread;
};

// A VRT whose one band is the raw bytes of `source`.
std::string raw_vrt(const std::string& source, int size = 20) {
  // `source` is pasted into the XML unescaped, so it must not hold characters such as & or <.
  // relativetoVRT is 0, so the name is used as given, which suits absolute paths and /vsicurl/
  // names. With both offsets at 1, row y starts at byte y: a 20 by 20 band touches bytes 0 to 38,
  // so even a short file will do as a source.
  const std::string n = std::to_string(size);
  return "<VRTDataset rasterXSize=\"" + n + "\" rasterYSize=\"" + n +
         "\">\n"
         "  <VRTRasterBand dataType=\"Byte\" band=\"1\" subClass=\"VRTRawRasterBand\">\n"
         "    <SourceFilename relativetoVRT=\"0\">" +
         source +
         "</SourceFilename>\n"
         "    <ImageOffset>0</ImageOffset><PixelOffset>1</PixelOffset><LineOffset>1</LineOffset>\n"
         "  </VRTRasterBand>\n</VRTDataset>\n";
}

// Each test gets a fresh folder and its own App. Inputs go into m_dir and converted files into
// m_dir/out, so outputs() sees what conversions wrote and not what the test prepared.
class SafeInputsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X's in place and creates the folder, so it needs a writable string,
    // and the final name can be taken from `pattern` only afterwards.
    std::string pattern = (fs::temp_directory_path() / "quillet-inputs-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    m_dir = pattern;
  }
  void TearDown() override { fs::remove_all(m_dir); }

  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before a tool can open it. An existing file is replaced.
  void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

  // Calls go through the dispatcher as JSON text, so parsing of the arguments is exercised along
  // with the command.
  CallOutcome inspect(const fs::path& input) {
    return m_app.dispatcher().call("inspect_path", Json{{"path", input.string()}}.dump());
  }
  CallOutcome convert(const fs::path& input, const std::string& format, const std::string& kind = "geotiff") {
    // The id combines file name and format, so the two conversions of one input differ:
    // j-local.tif-cog and j-local.tif-pmtiles.
    const Json req = {{"id", "j-" + input.filename().string() + "-" + format},
                      {"inputPath", input.string()},
                      {"kind", kind},
                      {"outputFormat", format},
                      {"outputDir", (m_dir / "out").string()},
                      {"reproject", false}};
    return m_app.dispatcher().call("convert_file", Json{{"req", req}}.dump());
  }
  std::set<std::string> outputs() {
    std::set<std::string> names;
    // The folder may not exist when every conversion was refused. That counts as no outputs;
    // directory_iterator would throw on it.
    if (!fs::exists(m_dir / "out")) return names;
    for (const auto& e : fs::directory_iterator(m_dir / "out")) names.insert(e.path().filename().string());
    return names;
  }

  fs::path m_dir;
  // Declared before m_app, which is given a reference to it: members are built in this order and
  // destroyed in reverse, so the sink outlives the App.
  NullEventSink m_events;
  App m_app{Resources{*executable_dir()}, m_events};
};

// The three files are VRTs under other names: two point at a local file or the server as a .tif,
// one at the local file as an .mbtiles. Inspection and conversion must both refuse them with the
// same text, so the user reads one explanation wherever the file is stopped.
TEST_F(SafeInputsTest, files_that_are_not_what_their_names_claim_are_refused_before_any_tool_reads_them) {
  LoopbackServer server;
  write(m_dir / "secret.bin", std::string(400, 'S'));
  // The bytes a converted copy of secret.bin would carry, had its VRT been opened.
  struct Case {
    std::string name;
    std::string content;
    std::string kind;
    std::string message;
  };
  const Case cases[] = {
      {"local.tif", raw_vrt((m_dir / "secret.bin").string()), "geotiff",
       "\u201Clocal.tif\u201D is not a GeoTIFF (its content is another format); export the map as a GeoTIFF and add "
       "that file instead."},
      {"remote.tif", raw_vrt("/vsicurl/" + server.url("leak.tif")), "geotiff",
       "\u201Cremote.tif\u201D is not a GeoTIFF (its content is another format); export the map as a GeoTIFF and add "
       "that file instead."},
      {"tiles.mbtiles", raw_vrt((m_dir / "secret.bin").string()), "mbtiles",
       "\u201Ctiles.mbtiles\u201D is not an MBTiles database (its content is another format); choose the .mbtiles "
       "file the tiles were exported to."},
  };
  for (const auto& c : cases) {
    write(m_dir / c.name, c.content);
    const CallOutcome inspected = inspect(m_dir / c.name);
    // Inspecting a bad file is itself a successful call; the verdict is in value["validation"]. A
    // conversion of the same file fails as a call, with the message as its value.
    ASSERT_TRUE(inspected.ok) << c.name << ": " << inspected.value;
    EXPECT_EQ(inspected.value["validation"]["code"], "unsupported") << c.name;
    EXPECT_EQ(inspected.value["validation"]["message"], c.message) << c.name;
    EXPECT_TRUE(inspected.value["outputs"].empty()) << c.name;
    for (const char* format : {"cog", "pmtiles"}) {
      // This leaves five conversions: cog and pmtiles for each of the two .tif names, and pmtiles
      // alone for tiles.mbtiles.
      if (c.kind == "mbtiles" && std::string(format) == "cog") continue;
      const CallOutcome converted = convert(m_dir / c.name, format, c.kind);
      EXPECT_FALSE(converted.ok) << c.name << " " << format;
      EXPECT_EQ(converted.value, c.message) << c.name << " " << format;
    }
  }
  EXPECT_TRUE(outputs().empty()) << "a refused input left files";
  // remote.tif is the case that could raise this count. Zero means its content was judged without
  // opening the name inside it.
  EXPECT_EQ(server.connections(), 0);
}

// Here map.tif itself is genuine and the VRT sits in a file GDAL picks up by name. The refusal has
// to name that side file, since the map is not at fault.
TEST_F(SafeInputsTest, overview_and_mask_files_beside_a_geotiff_must_be_geotiffs_too) {
  LoopbackServer server;
  const std::string refused_tail =
      " is not a GeoTIFF, yet GDAL would read it with the map (as its overviews or mask); remove or rename it, then "
      "try again.";
  struct Case {
    std::string side;  // the file beside map.tif, holding a VRT
    std::string source;
  };
  // The upper-case entry expects the side file to be found whatever its letter case, and to be
  // quoted in the message as it is spelled on disk.
  const Case cases[] = {
      {"map.tif.ovr", "/etc/hostname"},
      {"MAP.TIF.OVR", "/vsicurl/" + server.url("ovr.tif")},
      {"map.tif.msk", "/vsicurl/" + server.url("msk.tif")},
  };
  for (const auto& c : cases) {
    // The folder is made anew for each case and removed at the end. Otherwise an earlier side file
    // could cause the refusal, and copy_file would throw on the existing map.tif.
    fs::create_directories(m_dir / "in");
    fs::copy_file(kSmall, m_dir / "in" / "map.tif");
    // 10 is half of the map's 20 pixels, the size a first overview level would have, so the
    // dimensions give no reason for refusal.
    write(m_dir / "in" / c.side, raw_vrt(c.source, 10));
    const std::string message = "\u201C" + c.side + "\u201D beside \u201Cmap.tif\u201D" + refused_tail;
    const CallOutcome inspected = inspect(m_dir / "in" / "map.tif");
    ASSERT_TRUE(inspected.ok) << c.side << ": " << inspected.value;
    EXPECT_EQ(inspected.value["validation"]["message"], message) << c.side;
    for (const char* format : {"cog", "pmtiles"}) {
      const CallOutcome converted = convert(m_dir / "in" / "map.tif", format);
      EXPECT_EQ(converted.value, message) << c.side << " " << format;
    }
    fs::remove_all(m_dir / "in");
  }
  // One level down: the overview file of a real overview file.
  fs::create_directories(m_dir / "in");
  fs::copy_file(kSmall, m_dir / "in" / "map.tif");
  // -ro opens the map read-only, which makes gdaladdo put the overviews in map.tif.ovr instead of
  // inside the TIFF. Factor 2 turns 20 pixels into 10, so the VRT written next as the overview's
  // own overview is 5 wide.
  auto made = run_tool_once("/usr/bin/gdaladdo", {"-q", "-ro", (m_dir / "in" / "map.tif").string(), "2"}, {});
  ASSERT_TRUE(made) << made.error();
  write(m_dir / "in" / "map.tif.ovr.ovr", raw_vrt("/etc/hostname", 5));
  EXPECT_EQ(inspect(m_dir / "in" / "map.tif").value["validation"]["message"],
            "\u201Cmap.tif.ovr.ovr\u201D beside \u201Cmap.tif\u201D" + refused_tail);
  // A real TIFF elsewhere, linked in as the overviews: its pixels would pass for the map's.
  fs::remove(m_dir / "in" / "map.tif.ovr.ovr");
  // The overview file made above is moved out and linked back. Its content is a valid TIFF, so a
  // check of the content alone would accept it; the refusal must come from its being a link.
  fs::rename(m_dir / "in" / "map.tif.ovr", m_dir / "private.tif");
  fs::create_symlink(m_dir / "private.tif", m_dir / "in" / "map.tif.ovr");
  EXPECT_EQ(inspect(m_dir / "in" / "map.tif").value["validation"]["message"],
            "\u201Cmap.tif.ovr\u201D beside \u201Cmap.tif\u201D is a link to another file, which GDAL would read "
            "with the map; remove it, or put the file itself there, then try again.");
  EXPECT_TRUE(outputs().empty());
  EXPECT_EQ(server.connections(), 0);
}

// The counterpart of the refusals: ordinary side files must pass the same checks, or maps with
// external masks and overviews could no longer be converted.
TEST_F(SafeInputsTest, geotiffs_with_their_own_overview_and_mask_files_still_convert) {
  // An external mask and external overviews, as GDAL writes them.
  fs::create_directories(m_dir / "in");
  const fs::path input = m_dir / "in" / "masked.tif";
  // With GDAL_TIFF_INTERNAL_MASK set to NO the mask goes to masked.tif.msk rather than into the
  // TIFF. Band 1 serves both as the picture and as the mask.
  auto masked = run_tool_once(
      "/usr/bin/gdal_translate",
      {"-q", "--config", "GDAL_TIFF_INTERNAL_MASK", "NO", "-b", "1", "-mask", "1", kSmall.string(), input.string()},
      {});
  ASSERT_TRUE(masked) << masked.error();
  auto overviews = run_tool_once("/usr/bin/gdaladdo", {"-q", "-ro", input.string(), "2"}, {});
  ASSERT_TRUE(overviews) << overviews.error();
  // Without these two checks the test could pass with no side files at all, should the tools store
  // them elsewhere.
  ASSERT_TRUE(fs::exists(m_dir / "in" / "masked.tif.msk"));
  ASSERT_TRUE(fs::exists(m_dir / "in" / "masked.tif.ovr"));

  const CallOutcome inspected = inspect(input);
  ASSERT_TRUE(inspected.ok) << inspected.value;
  EXPECT_EQ(inspected.value["validation"]["code"], "ok") << inspected.value;
  for (const char* format : {"cog", "pmtiles"}) {
    const CallOutcome converted = convert(input, format);
    EXPECT_TRUE(converted.ok) << format << ": " << converted.value;
  }
  // Comparing the whole set also catches scratch files left in the output folder. Both names
  // derive from the stem `masked`.
  EXPECT_EQ(outputs(), (std::set<std::string>{"masked_cog.tif", "masked.pmtiles"}));
}

// A .prj is expected to hold the coordinate system as text. Here its text is first a name to fetch
// from, then real WKT, and only the latter may have an effect.
TEST_F(SafeInputsTest, a_prj_that_points_elsewhere_is_not_followed) {
  LoopbackServer server;
  // Good WKT in another file: GDAL would read it from there, given its name.
  write(m_dir / "elsewhere.wkt",
        "GEOGCS[\"WGS 84\",DATUM[\"WGS_1984\",SPHEROID[\"WGS 84\",6378137,298.257223563]],"
        "PRIMEM[\"Greenwich\",0],UNIT[\"degree\",0.0174532925199433]]");
  // The three forms are a local path, a plain URL and a /vsicurl/ name. The first would leave no
  // trace at the server, so its check is the missing coordinate system below.
  const std::string pointers[] = {(m_dir / "elsewhere.wkt").string(), server.url("x.prj"),
                                  "/vsicurl/" + server.url("y.prj")};
  fs::copy_file(fs::path(QUILLET_GEOTIFF_DATA) / "nogeoref_rgb.tif", m_dir / "scan.tif");
  for (const auto& pointer : pointers) {
    // Each pass overwrites the previous scan.prj, so a single pointer is in force at a time.
    write(m_dir / "scan.prj", pointer + "\n");
    const CallOutcome inspected = inspect(m_dir / "scan.tif");
    ASSERT_TRUE(inspected.ok) << pointer << ": " << inspected.value;
    // no_crs shows that the pointer supplied no coordinate system, and that scan.tif does not
    // bring a usable one itself.
    EXPECT_EQ(inspected.value["validation"]["code"], "no_crs") << pointer;
    EXPECT_EQ(inspected.value["crsSource"], nullptr) << pointer;
  }
  // WKT in the .prj itself is used.
  fs::copy_file(m_dir / "elsewhere.wkt", m_dir / "scan.prj", fs::copy_options::overwrite_existing);
  // The text is the same that elsewhere.wkt held during the loop. Its acceptance here shows the
  // earlier results came from not following the pointer, not from unusable WKT.
  EXPECT_EQ(inspect(m_dir / "scan.tif").value["crsSource"], "scan.prj");
  EXPECT_EQ(server.connections(), 0);
}

TEST_F(SafeInputsTest, the_engine_environment_keeps_the_tools_off_the_network) {
  // Were a tool ever to open a network name, the environment alone stops the connection.
  LoopbackServer server;
  const Resources app{*executable_dir()};
  // Four ways to name the same server to GDAL: two /vsi prefixes, a bare URL and the WMS: prefix.
  // Each takes a different route in GDAL, so each has to be blocked.
  const std::string names[] = {"/vsicurl/" + server.url("a.tif"), "/vsicurl_streaming/" + server.url("b.tif"),
                               server.url("c.tif"), "WMS:" + server.url("wms?")};
  for (const auto& name : names) {
    // The name goes straight to gdalinfo, past the App's own checks of the input, so nothing but
    // engine_environment stands between the tool and the server.
    auto report = run_tool_once(gdal_tool_path(app, "gdalinfo"), {"-json", name}, engine_environment(app));
    EXPECT_FALSE(report) << name;
  }
  // Must come before the control run below: the count is cumulative and would no longer be zero
  // after it.
  EXPECT_EQ(server.connections(), 0);
  // The same runs without it do connect: the server counts what it is meant to.
  auto reached = run_tool_once(gdal_tool_path(app, "gdalinfo"), {"-json", server.url("d.tif")},
                               {{"NO_PROXY", "127.0.0.1"}, {"no_proxy", "127.0.0.1"}});
  // The run fails here too, because the server answers 404. A failed run therefore says nothing
  // about the network; the connection count is what separates the two situations.
  EXPECT_FALSE(reached);
  EXPECT_GT(server.connections(), 0);
}

}  // namespace
}  // namespace quillet
