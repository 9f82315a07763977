// vornsh's command line (read through the option table, host/Options.h) and
// environment.
#pragma once

#include <optional>
#include <string>

#include "Output.h"

struct ShellOptions {
  std::string host = "127.0.0.1";      // -h, else VORNHOLD_HOST
  int port = 3002;                     // -p, else VORNHOLD_PORT
  std::string user;                    // -u, else the login name ($USER)
  std::optional<std::string> command;  // -c SQL
  std::optional<std::string> file;     // -f FILE ("-": standard input)
  OutputSettings output;
  bool bail = false;
  bool tls = false;          // --tls (also implied by the other --tls options)
  std::string tlsCaFile;     // --tls-ca FILE; empty: the system's authorities
  bool tlsInsecure = false;  // --tls-insecure
  std::string tlsCertFile;   // --tls-cert FILE: a client certificate
  std::string tlsKeyFile;    // --tls-key FILE
  int timeoutSeconds = 0;    // --timeout; 0: the defaults (10 s to connect, 60 s a reply)
  bool help = false;
  bool version = false;
};

// Reads argv and the environment into *options. False with a message in
// *error for a usage error.
bool ParseOptions(int argc, char** argv, ShellOptions* options, std::string* error);

// The --help text.
std::string HelpText();
