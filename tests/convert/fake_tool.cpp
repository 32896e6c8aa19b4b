// A stand-in for an engine tool, driven by its arguments, one action each, in order:
//   err=TEXT / out=TEXT        write TEXT (escapes \n \r \\ \xHH) to stderr / stdout
//   errrep=N,TEXT / outrep=N,TEXT   the same, N times in one write
//   sleep=MS                   pause
//   env=NAME                   write "NAME=value" or "NAME unset" and a newline to stdout
//   fds[=err]                  write what the tool inherited besides its three standard streams
//                              to stdout (or stderr), e.g. "fds: 3 7"
//   child=PIDFILE              start a child that holds none of our streams and sleeps until
//                              killed (POSIX: in the same group); its pid goes to PIDFILE
//   hang                       sleep until killed
//   close-err                  close standard error
//   stdin                      read standard input to its end, write "stdin: N bytes" to stdout
//   raise=N                    end by signal N (Windows: end abnormally, exit code 0xC000000N)
//   exit=N                     exit with code N (default 0 after the last action)

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "fake_tool_platform.hpp"

using namespace fake_tool;

namespace {

std::string unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out.push_back(text[i]);
      continue;
    }
    const char c = text[++i];
    if (c == 'n') {
      out.push_back('\n');
    } else if (c == 'r') {
      out.push_back('\r');
    } else if (c == 'x' && i + 2 < text.size()) {
      out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string repeated(std::string_view spec) {
  const auto comma = spec.find(',');
  const long n = std::stol(std::string(spec.substr(0, comma)));
  const std::string unit = unescape(spec.substr(comma + 1));
  std::string out;
  for (long i = 0; i < n; ++i) out += unit;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const auto eq = arg.find('=');
    const std::string_view op = arg.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? std::string_view() : arg.substr(eq + 1);
    if (op == "err") {
      write_all(2, unescape(value));
    } else if (op == "out") {
      write_all(1, unescape(value));
    } else if (op == "errrep") {
      write_all(2, repeated(value));
    } else if (op == "outrep") {
      write_all(1, repeated(value));
    } else if (op == "sleep") {
      sleep_ms(std::stoi(std::string(value)));
    } else if (op == "env") {
      const std::string name(value);
      const char* v = std::getenv(name.c_str());
      write_all(1, v != nullptr ? name + "=" + v + "\n" : name + " unset\n");
    } else if (op == "fds") {
      write_all(value == "err" ? 2 : 1, inherited_descriptors());
    } else if (op == "child") {
      std::ofstream(std::string(value)) << start_sleeping_child() << "\n";
    } else if (op == "hang") {
      hang();
    } else if (op == "close-err") {
      close_stderr();
    } else if (op == "stdin") {
      write_all(1, "stdin: " + std::to_string(stdin_byte_count()) + " bytes\n");
    } else if (op == "raise") {
      end_abnormally(std::atoi(std::string(value).c_str()));
    } else if (op == "exit") {
      return std::atoi(std::string(value).c_str());
    } else {
      std::fprintf(stderr, "fake_tool: unknown action %s\n", argv[i]);
      return 2;
    }
  }
  return 0;
}
