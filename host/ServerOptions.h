// The options of the vornhold server program: the one table that its command
// line and its help text are read from.
#pragma once

#include <span>

#include "Options.h"

// Static; valid for the life of the process.
std::span<const OptionSpec> ServerOptionTable();
