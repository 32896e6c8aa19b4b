#pragma once
// UTF-8 and the UTF-16 of the Windows API, and the system's error texts.

#include <string>
#include <string_view>

namespace quillet::win {

// Invalid UTF-8 becomes U+FFFD, as MultiByteToWideChar does without MB_ERR_INVALID_CHARS.
std::wstring to_wide(std::string_view utf8);
// Unpaired surrogates become U+FFFD.
std::string to_utf8(std::wstring_view wide);

// Appends one argument to a command line, quoted so that the C runtime's parser gives it
// back unchanged.
void append_command_argument(std::wstring& line, const std::wstring& arg);

// The system's message for an error code (GetLastError), without its trailing line break.
std::string error_text(unsigned long code);
// The message for GetLastError() now.
std::string last_error_text();

}  // namespace quillet::win
