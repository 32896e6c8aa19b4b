#pragma once
// What the command line prints on a terminal: file names may hold escape sequences and other
// control characters, which a terminal would obey (recolour, retitle, move the cursor) rather
// than show. On a terminal they are written as visible escapes ("\x1B", "\u009B").

#include <streambuf>
#include <string>
#include <string_view>

namespace quillet {

// C0 controls but the line feed, DEL and the C1 controls (UTF-8 U+0080..U+009F) as escapes;
// every other byte as it stands.
std::string terminal_text(std::string_view text);

// Writes what it is given to `to` as terminal_text; unbuffered, so lines keep their order with
// writes that go to `to` directly.
class TerminalTextBuf final : public std::streambuf {
 public:
  explicit TerminalTextBuf(std::streambuf* to) : m_to(to) {}
  ~TerminalTextBuf() override;
  TerminalTextBuf(const TerminalTextBuf&) = delete;
  TerminalTextBuf& operator=(const TerminalTextBuf&) = delete;

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override;

 private:
  void put(char c);
  void emit(std::string_view text);

  std::streambuf* m_to;
  bool m_lead = false;  // a 0xC2 byte waits for the next one
};

}  // namespace quillet
