#pragma once
// Shared by the convert tests: the paths the build passes in.

#include <filesystem>

#include "support/recording_sink.hpp"

namespace quillet::test {

inline std::filesystem::path fake_tool() { return QUILLET_FAKE_TOOL; }
inline std::filesystem::path resource_dir() { return QUILLET_TEST_RESOURCE_DIR; }
inline std::filesystem::path data_dir() { return QUILLET_TEST_DATA_DIR; }

}  // namespace quillet::test
