// Metadata of many names, at a size where a step that walks the names seen so far for each new
// one takes minutes (it took 7 s at 100,000 names) and linear work well under a second. The
// test's ctest timeout is what fails such a step; nothing here is timed.
#include <gtest/gtest.h>

#include <string>

#include "base/json_limits.hpp"
#include "pmtiles/tileset_info.hpp"

namespace quillet::pmtiles {
namespace {

constexpr int kNames = 400000;

TEST(PmtilesMetadataScale, many_distinct_names_and_members_are_all_kept_in_order) {
  MetadataRows rows;
  rows.reserve(kNames + 2);
  for (int i = 0; i < kNames; ++i) rows.emplace_back("name" + std::to_string(i), std::to_string(i));
  rows.emplace_back("name0", "last");
  std::string json = "{";
  for (int i = 0; i < kNames; ++i) json += "\"member" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  json += "\"name1\":\"not taken\"}";
  rows.emplace_back("json", json);

  const auto meta = metadata_json(rows);
  ASSERT_FALSE(meta.warning);
  ASSERT_EQ(meta.object.size(), 2u * kNames);
  // The members as the vector they are stored in, to look at them by place.
  const auto& members = static_cast<const nlohmann::ordered_json::object_t::Container&>(
      meta.object.get_ref<const nlohmann::ordered_json::object_t&>());
  EXPECT_EQ(members.front().first, "name0");
  EXPECT_EQ(members.front().second, "last");
  EXPECT_EQ(members[kNames - 1].first, "name" + std::to_string(kNames - 1));
  EXPECT_EQ(members[kNames].first, "member0");
  EXPECT_EQ(meta.object.at("name1"), "1");
  EXPECT_EQ(members.back().second, kNames - 1);
}

TEST(PmtilesMetadataScale, an_object_of_many_keys_parses_with_repeats_merged) {
  std::string json = "{";
  for (int i = 0; i < kNames; ++i) json += "\"k" + std::to_string(i % (kNames / 2)) + "\":" + std::to_string(i) + ",";
  json += "\"end\":true}";
  const auto parsed = parse_json_bounded<nlohmann::ordered_json>(json);
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->size(), kNames / 2 + 1u);
  EXPECT_EQ(parsed->begin().key(), "k0");
  EXPECT_EQ(parsed->at("k0"), kNames / 2);
  EXPECT_EQ(parsed->at("k" + std::to_string(kNames / 2 - 1)), kNames - 1);
}

}  // namespace
}  // namespace quillet::pmtiles
