// Any bytes, printed for a terminal: no control character may come out, and the stream filter
// must give what the text function gives, wherever the writes are split.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

#include "cli/terminal_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte chooses where the writes are split.
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string shown = quillet::terminal_text(text);
  for (std::size_t i = 0; i < shown.size(); ++i) {
    const auto c = static_cast<unsigned char>(shown[i]);
    if ((c < 0x20 && c != '\n') || c == 0x7F) __builtin_trap();
    if (c == 0xC2 && i + 1 < shown.size() && static_cast<unsigned char>(shown[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(shown[i + 1]) <= 0x9F) {
      __builtin_trap();
    }
  }
  const std::size_t cut = text.empty() ? 0 : data[0] % (text.size() + 1);
  std::ostringstream sink;
  {
    quillet::TerminalTextBuf filter(sink.rdbuf());
    std::ostream out(&filter);
    out << text.substr(0, cut);
    out.flush();
    out << text.substr(cut);
  }
  if (sink.str() != shown) __builtin_trap();
  return 0;
}
