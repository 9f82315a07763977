// The options of the vornhold server program: the one table that its command
// line, configuration file and help text are read from, and the settings
// record each entry of it fills.
#pragma once

#include <span>
#include <string>

#include "Options.h"
#include "Vornst.h"

// Everything the server program is started with: the server's own options
// (address, port, sizes, limits, read-only, TLS handshake time...) and what
// the host does with the rest. The host fills stats, tls, the sharing fields
// and firstId itself, for each server it starts.
struct ServerSettings : VornstOptions {
  std::string db;
  std::string acl;
  std::string logFile;  // empty: standard error
  std::string tlsCert;  // empty: plain TCP
  std::string tlsKey;
  std::string tlsClientCa;  // empty: no client certificates asked for
  std::string metrics;      // ADDR:PORT, or empty: no metrics side
  std::string config;       // the configuration file read, or empty
  std::string workersText;  // --workers as given: a number or "auto"
  // The served file's journal mode to switch to at start ("wal", "delete"),
  // or empty to keep the file's own; "wal" for several workers.
  std::string journalMode;
  int workers = 1;          // from workersText
  // Most heap the engine may hold in each process (sqlite3_hard_heap_limit64);
  // 0: no cap.
  long long maxMemory = 0;
};

// Most workers --workers takes.
inline constexpr int kMaxWorkers = 256;

// Static; valid for the life of the process.
std::span<const OptionSpec> ServerOptionTable();

// The settings of argv and the configuration file it names, checked as a
// whole (paths given, --listen an IPv4 address, the TLS options together,
// --metrics an address, --workers in range and within --max-clients). Prints
// the help or "vornhold VERSION" and exits with 0 for --help and --version;
// prints the fault and exits with 2 on any bad option.
ServerSettings ParseServerCommandLine(int argc, char** argv);

// The text of etc/vornhold.conf.example: every key the configuration file
// may hold, with its help, range and default.
std::string ServerConfigExample();
