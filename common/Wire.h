// What every side of the protocol holds to alike, the server, its clients and
// the operator's tool: the version the server reports, the bytes a user
// name or password can carry, which values go framed and how long a column
// name may be. Header only; every library links it.
#pragma once

#include <cstddef>

#ifndef VORN_VERSION
#error "VORN_VERSION comes from the build (the project's version)"
#endif

// The version text: in ":PPRAGMA VER Vornhold 0.4" and in each program's
// --version.
inline constexpr char kVornVersion[] = VORN_VERSION;

// Whether a byte can be part of a user name or password. The USER and PASS
// commands keep their argument up to its first byte outside 33..127 (space,
// every control character and every byte of 128 or more end it), so a byte
// outside could never log in.
constexpr bool VornLoginByte(unsigned char b) { return b >= 33 && b <= 127; }

// Whether a value of n bytes at p goes framed (":F" length " " bytes T) in
// the machine layout: a value goes plain only where no reader can misread
// it: at most 32 bytes, not opening like a frame or a NULL marker (':' or
// '!'), and without a byte that ends a line in either terminator mode (CR,
// LF, ETX) or a C string (NUL). Everything else carries its length, so a
// reader takes exactly its bytes whatever they are.
inline bool VornNeedsFrame(const char* p, size_t n) {
  if (n > 32) return true;
  if (n == 0) return false;
  if (p[0] == ':' || p[0] == '!') return true;
  for (size_t i = 0; i < n; ++i) {
    const char b = p[i];
    if (b == '\r' || b == '\n' || b == 3 || b == 0) return true;
  }
  return false;
}

// The longest column name a header line carries, in bytes; readers take
// names of 1 to this many bytes, each by the length its header announces.
inline constexpr int kVornMaxNameBytes = 2048;
