// What every platform's LockFile shares: the held handle moves with the object, and the lock
// is released when the object goes. Taking, removing and releasing are the platform's.

#include "convert/file_system.hpp"

#include <utility>

namespace quillet {

LockFile::LockFile(std::intptr_t handle, std::filesystem::path path, std::string previous)
    : m_resources(handle), m_path(std::move(path)), m_previous(std::move(previous)) {}

LockFile::LockFile(LockFile&& other) noexcept
    : m_resources(other.m_resources), m_path(std::move(other.m_path)), m_previous(std::move(other.m_previous)) {
  other.m_resources = kNoHandle;
}

LockFile& LockFile::operator=(LockFile&& other) noexcept {
  if (this != &other) {
    release();
    m_resources = other.m_resources;
    m_path = std::move(other.m_path);
    m_previous = std::move(other.m_previous);
    other.m_resources = kNoHandle;
  }
  return *this;
}

LockFile::~LockFile() { release(); }

}  // namespace quillet
