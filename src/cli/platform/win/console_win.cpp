/*
 * Asks the C runtime whether standard error and standard output are terminals.
 */
#include <io.h>

#include <cstdio>

#include "cli/console.hpp"

namespace quillet {

// _isatty promises only a nonzero value for yes, hence no comparison with 1.
bool stderr_is_terminal() { return _isatty(_fileno(stderr)) != 0; }
bool stdout_is_terminal() { return _isatty(_fileno(stdout)) != 0; }

}  // namespace quillet
