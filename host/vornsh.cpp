// vornsh: the interactive shell of the Vornhold server.
#include <langinfo.h>
#include <locale.h>
#include <stdio.h>
#include <string.h>

#include "Shell.h"
#include "ShellOptions.h"
#include "Wire.h"

int main(int argc, char** argv) {
  // Line editing and column widths read text as UTF-8, the text SQLite holds.
  setlocale(LC_CTYPE, "");
  if (strcmp(nl_langinfo(CODESET), "UTF-8") != 0) setlocale(LC_CTYPE, "C.UTF-8");
  ShellOptions options;
  std::string error;
  if (!ParseOptions(argc, argv, &options, &error)) {
    fprintf(stderr, "vornsh: %s\nTry 'vornsh --help'.\n", error.c_str());
    return kShellNoSession;
  }
  if (options.help) {
    fputs(HelpText().c_str(), stdout);
    return kShellOk;
  }
  if (options.version) {
    printf("vornsh %s\n", kVornVersion);
    return kShellOk;
  }
  return ShellMain(options);
}
