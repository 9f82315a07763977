/*
 * Deals with hand-typed arguments first; a negative result means a request is to be answered.
 */
#include "Cgi.h"
#include "CgiInternal.h"

int main(int argc, char** argv) {
  int rc = VorngateCommandLine(argc, argv);
  return rc >= 0 ? rc : VorngateMain();
}
