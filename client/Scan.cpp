/*
 * Matches one text against a small pattern language, walking both strings with a cursor each.
 * ScanPattern takes one directive at a time and hands "%i" to ReadInt, which moves the text cursor
 * only when it finds a number. The first mismatch ends the walk, so callers compare the returned
 * count with the number of conversions they need. No state outlives a call.
 */
#include "Scan.h"

#include <limits.h>
#include <stdarg.h>
#include <stdint.h>

namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // 99 exceeds every base, so a single comparison ends a number at any other byte, the closing NUL
  // included.
  return 99;
}

// Reads a "%i" number at *p. Returns false, *p unmoved, when there is no digit.
bool ReadInt(const char** p, int* out) {
  const char* s = *p;
  while (IsSpace(*s)) s++;
  bool negative = false;
  if (*s == '+' || *s == '-') {
    negative = *s == '-';
    s++;
  }
  int base = 10;
  // "0x" without a hexadecimal digit after it reads as octal 0 and leaves the "x" unread.
  if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X') && DigitValue(s[2]) < 16) {
    base = 16;
    s += 2;
  } else if (s[0] == '0') {
    base = 8;
  }
  if (DigitValue(*s) >= base) return false;
  // Accumulate the magnitude, saturating one past INT_MAX so INT_MIN fits.
  const int64_t cap = static_cast<int64_t>(INT_MAX) + 1;
  int64_t v = 0;
  for (; DigitValue(*s) < base; s++) {
    v = v * base + DigitValue(*s);
    // Capping at every digit keeps v far from int64_t overflow however long the number is.
    if (v > cap) v = cap;
  }
  if (negative) v = -v;
  if (v > INT_MAX) v = INT_MAX;
  *out = static_cast<int>(v);
  *p = s;
  return true;
}

}  // namespace

// For example ":H1:4 name" against ":H%i:%i %n" stores 1, 4 and the offset 6, and returns 2.
int ScanPattern(const char* text, const char* pattern, ...) {
  va_list args;
  va_start(args, pattern);
  const char* s = text;
  int stored = 0;
  for (const char* f = pattern; *f;) {
    if (IsSpace(*f)) {
      while (IsSpace(*f)) f++;
      while (IsSpace(*s)) s++;
      continue;
    }
    if (*f != '%') {
      if (*s != *f) break;
      s++;
      f++;
      continue;
    }
    f++;
    int width = 0;
    while (*f >= '0' && *f <= '9') width = width * 10 + (*f++ - '0');
    char conv = *f ? *f++ : '\0';
    if (conv == 'n') {
      *va_arg(args, int*) = static_cast<int>(s - text);
    } else if (conv == 'i') {
      int v;
      if (!ReadInt(&s, &v)) break;
      *va_arg(args, int*) = v;
      stored++;
    } else if (conv == 'c') {
      if (*s == '\0') break;
      *va_arg(args, char*) = *s++;
      stored++;
    } else if (conv == 's' && width > 0) {
      while (IsSpace(*s)) s++;
      if (*s == '\0') break;
      char* out = va_arg(args, char*);
      int n = 0;
      while (n < width && *s && !IsSpace(*s)) out[n++] = *s++;
      out[n] = '\0';
      stored++;
    } else {
      break;  // a directive this matcher does not know
    }
  }
  va_end(args);
  return stored;
}
