#include "support/temp_dir.hpp"

#include <random>
#include <stdexcept>
#include <system_error>

namespace quillet::test {

TempDir::TempDir(const std::string& tag) {
  std::random_device random;
  const auto base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = base / (tag + "-" + std::to_string(random()));
    std::error_code ec;
    // create_directory is false when the name is taken: another run (or test) owns it.
    if (std::filesystem::create_directory(candidate, ec) && !ec) {
      m_path = std::move(candidate);
      return;
    }
  }
  throw std::runtime_error("cannot make a temporary folder under " + base.string());
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(m_path, ignored);
}

}  // namespace quillet::test
