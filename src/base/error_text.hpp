#pragma once
// The text of an errno value, safe on any thread (std::strerror shares one buffer).
// Header-only so that the packer uses it too.

#include <cstring>
#include <string>

namespace quillet {
namespace error_text_detail {

// strerror_r returns the text (GNU) or a status with the text in the buffer (XSI).
inline std::string from_strerror_r(const char* text, const char*) { return text != nullptr ? text : ""; }
inline std::string from_strerror_r(int status, const char* buffer) { return status == 0 ? buffer : ""; }

}  // namespace error_text_detail

inline std::string error_text(int errnum) {
  char buffer[256] = {};
#ifdef _WIN32
  std::string text = ::strerror_s(buffer, sizeof buffer, errnum) == 0 ? buffer : "";
#else
  std::string text = error_text_detail::from_strerror_r(::strerror_r(errnum, buffer, sizeof buffer), buffer);
#endif
  return text.empty() ? "error " + std::to_string(errnum) : text;
}

}  // namespace quillet
