/*
 * Escapes bytes in one pass, byte by byte.
 */
#include "Printable.h"

#include <cstdio>

std::string Printable(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  // Unsigned, so that byte 0xE9 is 233 and prints as \xE9 without sign extension.
  for (unsigned char b : bytes) {
    if (b == '\r') {
      out += "\\r";
    } else if (b == '\n') {
      out += "\\n";
    } else if (b == '\\') {
      out += "\\\\";
    } else if (b < 32 || b > 126) {
      char hex[8];
      snprintf(hex, sizeof hex, "\\x%02X", b);
      out += hex;
    } else {
      out += static_cast<char>(b);
    }
  }
  return out;
}
