// Percent-escapes as URIs and HTML forms write them: "%XY" with two
// hexadecimal digits stands for that byte. The one decoder for the server
// (the path of a "file:" URI) and vorngate (form bodies). The two older
// decoders whose quirks callers rely on keep their own rules: escGet (white
// space inside an escape) and UrlDecode ('&' as a space, one-digit escapes,
// -1 at a bad escape), the latter reading its digits here.
#pragma once

#include <cstddef>

// The value of a hexadecimal digit of either case, or -1.
constexpr int PercentHexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes the first n bytes of text in place and returns the decoded count
// (never more than n); writes no NUL. A '%' without two hexadecimal digits
// behind it stays as it is. With plusIsSpace, '+' becomes a space, as in the
// form encoding of HTML (application/x-www-form-urlencoded); in a URI it is
// itself.
inline size_t PercentDecode(char* text, size_t n, bool plusIsSpace) {
  size_t out = 0;
  for (size_t in = 0; in < n; in++) {
    char c = text[in];
    int hi, lo;
    if (c == '+' && plusIsSpace) {
      c = ' ';
    } else if (c == '%' && in + 2 < n && (hi = PercentHexDigit(text[in + 1])) >= 0 &&
               (lo = PercentHexDigit(text[in + 2])) >= 0) {
      c = static_cast<char>(hi * 16 + lo);
      in += 2;
    }
    text[out++] = c;
  }
  return out;
}
