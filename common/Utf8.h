// The one UTF-8 decoder: what counts as a well-formed sequence for every
// program that writes text out (vorngate's JSON, vornsh's cells and widths).
#pragma once

#include <cstddef>

// The well-formed UTF-8 sequence at the start of bytes: its length (1 to 4)
// with its code point in *cp, or 0 when its first byte starts none (a stray
// continuation byte, an overlong form, a surrogate, past U+10FFFF, or cut off
// by count); *cp is then unchanged.
inline size_t Utf8Decode(const unsigned char* bytes, size_t count, char32_t* cp) {
  if (count == 0) return 0;
  const unsigned char c = bytes[0];
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  size_t n;
  char32_t v;
  unsigned char lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    v = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    v = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;  // no overlong forms
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    v = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;  // nothing past U+10FFFF
  } else {
    return 0;
  }
  if (count < n || bytes[1] < lo || bytes[1] > hi) return 0;
  for (size_t i = 1; i < n; i++) {
    if ((bytes[i] & 0xC0) != 0x80) return 0;
    v = (v << 6) | (bytes[i] & 0x3F);
  }
  *cp = v;
  return n;
}
