#pragma once
// What the command-line front end asks about its console. Each platform supplies one
// implementation (platform/<name>/console_<name>.cpp, chosen by CMake).

namespace quillet {

// True when standard error is an interactive terminal, where a redrawn progress bar belongs.
bool stderr_is_terminal();
// True when standard output is an interactive terminal.
bool stdout_is_terminal();

}  // namespace quillet
