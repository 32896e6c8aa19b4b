#pragma once
// What the fake tool asks of the system (platform/<name>/fake_tool_<name>.cpp).

#include <cstddef>
#include <cstdint>
#include <string>

namespace fake_tool {

// Writes all of `bytes` to standard output (1) or standard error (2).
void write_all(int stream, const std::string& bytes);
void sleep_ms(int ms);
// "fds:" and what the tool inherited beyond its standard streams, then a line break.
std::string inherited_descriptors();
// Starts a child that holds none of our streams and sleeps until killed; its process id.
std::uint64_t start_sleeping_child();
[[noreturn]] void hang();
void close_stderr();
std::size_t stdin_byte_count();
[[noreturn]] void end_abnormally(int n);

}  // namespace fake_tool
