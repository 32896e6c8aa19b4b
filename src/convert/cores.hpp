#pragma once
// How many cores this process may run on, for the thread counts handed to the tools.

#include "base/cores.hpp"
