#include "Cgi.h"
#include "CgiInternal.h"

#ifdef VORNGATE_TLS_PROGRAM
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

namespace {

char** Arguments;

// Replaces this process with VORNGATE_TLS_PROGRAM, with the same arguments,
// environment and standard streams: the one beside this program (the folder
// comes from the kernel, /proc/self/exe, never from argv[0] or PATH, so the
// request cannot be handed to another program), else the installed one.
int HandOffTls(void) {
  static const char kName[] = VORNGATE_TLS_PROGRAM;
  char path[4096];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  char* slash = n > 0 ? static_cast<char*>(memrchr(path, '/', static_cast<size_t>(n))) : nullptr;
  if (slash != nullptr && static_cast<size_t>(slash + 1 - path) + sizeof kName <= sizeof path) {
    memcpy(slash + 1, kName, sizeof kName);
    execv(path, Arguments);
  }
  const int besideErrno = errno;
  execv(VORNGATE_TLS_INSTALLED "/" VORNGATE_TLS_PROGRAM, Arguments);
  fprintf(stderr,
          "vorngate: VORNGATE_TLS=1, but neither %s (%s) nor " VORNGATE_TLS_INSTALLED
          "/" VORNGATE_TLS_PROGRAM " (%s) can be run; copy " VORNGATE_TLS_PROGRAM
          " beside vorngate\n",
          slash != nullptr ? path : "the one beside this program", strerror(besideErrno),
          strerror(errno));
  return 1;
}

}  // namespace
#endif

int main(int argc, char** argv) {
  int rc = VorngateCommandLine(argc, argv);
  if (rc >= 0) return rc;
#ifdef VORNGATE_TLS_PROGRAM
  Arguments = argv;
  return VorngateMain(HandOffTls);
#else
  return VorngateMain(nullptr);
#endif
}
