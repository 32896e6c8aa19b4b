// Control characters of file names shown, not obeyed, on a terminal.
#include "cli/terminal_text.hpp"

#include <array>
#include <cstdio>

namespace quillet {
namespace {

// Replaces control characters with visible escapes, for a whole string in terminal_text() and for
// a stream in TerminalTextBuf. Newlines and all other bytes pass unchanged. The stream form sees
// one byte at a time, so it holds back a 0xC2 in m_lead until the next byte shows whether the two
// form a control character.
constexpr unsigned char kDelete = 0x7F;
constexpr unsigned char kC1Lead = 0xC2;  // U+0080..U+00BF in UTF-8: 0xC2 then 0x80..0xBF
constexpr unsigned char kC1First = 0x80;
constexpr unsigned char kC1Last = 0x9F;

// Tab, carriage return and escape count too: byte 0x1B comes out as \x1B.
bool is_c0(unsigned char c) { return (c < 0x20 && c != '\n') || c == kDelete; }

std::string byte_escape(unsigned char c) {
  std::array<char, 8> buf{};
  std::snprintf(buf.data(), buf.size(), "\\x%02X", c);
  return buf.data();
}

std::string c1_escape(unsigned char second) {
  std::array<char, 8> buf{};
  std::snprintf(buf.data(), buf.size(), "\\u%04X", second);
  return buf.data();
}

}  // namespace

std::string terminal_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (is_c0(c)) {
      out += byte_escape(c);
    } else if (c == kC1Lead && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= kC1First &&
               static_cast<unsigned char>(text[i + 1]) <= kC1Last) {
      out += c1_escape(static_cast<unsigned char>(text[++i]));
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// A 0xC2 still held when the stream ends has no partner and is passed on as it is.
TerminalTextBuf::~TerminalTextBuf() {
  if (m_lead) m_to->sputc(static_cast<char>(kC1Lead));
}

void TerminalTextBuf::emit(std::string_view text) {
  m_to->sputn(text.data(), static_cast<std::streamsize>(text.size()));
}

// Because the state lives in m_lead, a pair split across two writes is still recognised.
void TerminalTextBuf::put(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  if (m_lead) {
    m_lead = false;
    if (c >= kC1First && c <= kC1Last) {
      emit(c1_escape(c));
      return;
    }
    // Not a control pair: the held byte goes out first to keep the order, then `c` is handled like
    // any other and may itself be a 0xC2 to hold.
    m_to->sputc(static_cast<char>(kC1Lead));
  }
  if (c == kC1Lead) {
    m_lead = true;
  } else if (is_c0(c)) {
    emit(byte_escape(c));
  } else {
    m_to->sputc(ch);
  }
}

TerminalTextBuf::int_type TerminalTextBuf::overflow(int_type c) {
  // An eof argument carries no character; not_eof reports success without writing.
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  put(traits_type::to_char_type(c));
  return c;
}

std::streamsize TerminalTextBuf::xsputn(const char* s, std::streamsize n) {
  for (std::streamsize i = 0; i < n; ++i) put(s[i]);
  return n;
}

// A held 0xC2 stays held through a flush, since its meaning is still open.
int TerminalTextBuf::sync() { return m_to->pubsync(); }

}  // namespace quillet
