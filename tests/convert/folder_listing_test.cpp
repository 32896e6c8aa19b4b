// The map files of a folder: one level or all, a stable order, what was left out, a link loop
// walked once, and the cap on a folder of thousands.

#include "convert/folder_listing.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.hpp"

namespace quillet {
namespace {

namespace fs = std::filesystem;

void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

std::vector<std::string> relative(const MapFolder& m, const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& f : m.files) out.push_back(f.lexically_relative(root).generic_string());
  return out;
}

class FolderListing : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"b.tif", "a.TIFF", "notes.txt", "scan.prj", "old.tpk", "sub/c.mbtiles", "sub/readme.md",
                             "sub/deeper/d.tpkx"}) {
      touch(m_root / name);
    }
    // Links where the system lets us make them (not under wine): a loop, sub/deeper/back naming
    // the folder itself, and a dangling link, which is left out.
    std::error_code loop, dangling;
    fs::create_directory_symlink(m_root, m_root / "sub" / "deeper" / "back", loop);
    fs::create_symlink(m_root / "gone.tif", m_root / "dangling.tif", dangling);
    m_links = !loop && !dangling;
  }

  bool m_links = false;

  test::TempDir m_temp{"quillet-folder"};
  const fs::path m_root = m_temp.path();
};

TEST_F(FolderListing, one_level_in_a_stable_order_with_what_was_left_out) {
  auto m = collect_map_files(m_root, false);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(relative(*m, m_root), (std::vector<std::string>{"a.TIFF", "b.tif", "old.tpk", "scan.prj"}));
  EXPECT_EQ(m->left_out, m_links ? 2u : 1u);  // notes.txt and the dangling link
  EXPECT_EQ(m->beyond_cap, 0u);
}

TEST_F(FolderListing, all_levels_walks_a_link_loop_once) {
  auto m = collect_map_files(m_root, true);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(relative(*m, m_root),
            (std::vector<std::string>{"a.TIFF", "b.tif", "old.tpk", "scan.prj", "sub/c.mbtiles", "sub/deeper/d.tpkx"}));
  EXPECT_EQ(m->left_out, m_links ? 3u : 2u);
}

TEST_F(FolderListing, a_folder_of_thousands_is_capped_and_says_by_how_many) {
  const fs::path many = m_root / "many";
  for (int i = 0; i < 2500; ++i) touch(many / ("t" + std::to_string(10000 + i) + ".tif"));
  auto m = collect_map_files(many, false);
  ASSERT_TRUE(m) << m.error();
  ASSERT_EQ(m->files.size(), kFolderFileCap);
  EXPECT_EQ(m->beyond_cap, 2500 - kFolderFileCap);
  // The first ones by name, so a second look adds the same files.
  EXPECT_EQ(m->files.front().filename(), "t10000.tif");
  EXPECT_EQ(m->files.back().filename(), "t" + std::to_string(10000 + kFolderFileCap - 1) + ".tif");
}

TEST_F(FolderListing, a_folder_that_cannot_be_read_is_refused_and_a_subfolder_counted) {
  auto missing = collect_map_files(m_root / "nowhere", false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().rfind("can't read the folder \u201Cnowhere\u201D: ", 0), 0u) << missing.error();

  FolderLister lister;
  lister.list = [&](const fs::path& p) -> Result<std::vector<FolderEntry>> {
    if (p == m_root / "sub") return fail("Permission denied");
    return list_folder_entries(p);
  };
  auto m = collect_map_files(m_root, true, kFolderFileCap, lister);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->unreadable, 1u);
  EXPECT_EQ(relative(*m, m_root), (std::vector<std::string>{"a.TIFF", "b.tif", "old.tpk", "scan.prj"}));
}

}  // namespace
}  // namespace quillet
