// escGet: the percent-escape decoder the module exports; nothing in the
// server calls it.
#include <cctype>
#include <cstdio>

#include "Vornct.h"

int escGet(char* buf, const unsigned int* len) {
  const unsigned int n = *len;
  unsigned int rd = 0;
  unsigned int wr = 0;
  while (rd < n) {
    if (buf[rd] != '%') {
      buf[wr++] = buf[rd++];
      continue;
    }
    // "%2X" skips white space, then reads at most two characters; only bytes
    // within the first n count. One space stands for any run of it.
    char field[4];
    int f = 0;
    unsigned int p = rd + 1;
    if (p < n && isspace(static_cast<unsigned char>(buf[p]))) {
      field[f++] = ' ';
      while (p < n && isspace(static_cast<unsigned char>(buf[p]))) ++p;
    }
    for (int k = 0; k < 2 && p < n; ++k) field[f++] = buf[p++];
    field[f] = 0;
    unsigned int value = 0;
    if (sscanf(field, "%2X", &value) != 1) return -1;
    buf[wr++] = static_cast<char>(value & 0xFF);
    rd += 3;
  }
  return 0;
}
