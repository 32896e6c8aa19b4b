/*
 * Asks isatty whether standard error and standard output are terminals.
 */
#include <unistd.h>

#include "cli/console.hpp"

namespace quillet {

bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }
bool stdout_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }

}  // namespace quillet
