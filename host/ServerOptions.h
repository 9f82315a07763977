// The options of the vornhold server program: the one table that its command
// line, configuration file and help text are read from.
#pragma once

#include <span>
#include <string>

#include "Options.h"

// Static; valid for the life of the process.
std::span<const OptionSpec> ServerOptionTable();

// The text of etc/vornhold.conf.example: every key the configuration file
// may hold, with its help, range and default.
std::string ServerConfigExample();
