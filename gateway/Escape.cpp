/*
 * Each writer makes a single pass over the bytes it is given and sends the result straight to
 * standard output. No state is kept between calls, so a value must be passed whole: a UTF-8
 * sequence split over two PutJson calls would not be recognised.
 */
#include "Escape.h"

#include <stdio.h>
#include <string.h>

#include "Csv.h"
#include "Utf8.h"

void PutHtml(const char* bytes, size_t count) {
  for (size_t i = 0; i < count; i++) {
    // Unsigned, because where char is signed a UTF-8 byte such as 0xC3 would be negative and pass
    // the c < 0x20 test below.
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    switch (c) {
      case '&':
        fputs("&amp;", stdout);
        break;
      case '<':
        fputs("&lt;", stdout);
        break;
      case '>':
        fputs("&gt;", stdout);
        break;
      case '"':
        fputs("&quot;", stdout);
        break;
      case '\'':
        fputs("&#39;", stdout);
        break;
      case '\t':
      case '\n':
        putchar(c);
        break;
      default:
        if (c < 0x20) {
          // ESC, 0x1B, gives 0x241B and prints as &#x241B;.
          printf("&#x%X;", 0x2400 + c);
        } else if (c == 0x7F) {
          // Adding 0x2400 would give 0x247F here, so DEL needs its own case.
          fputs("&#x2421;", stdout);
        } else {
          putchar(c);
        }
    }
  }
}

void PutHtmlText(const char* text) { PutHtml(text, strlen(text)); }

void PutJson(const char* bytes, size_t count) {
  const unsigned char* b = reinterpret_cast<const unsigned char*>(bytes);
  size_t i = 0;
  while (i < count) {
    const unsigned char c = b[i];
    if (c >= 0x80) {
      char32_t cp;
      size_t n = Utf8Decode(b + i, count - i, &cp);
      if (n == 0) {
        fputs("\\ufffd", stdout);
        i++;
      } else {
        fwrite(b + i, 1, n, stdout);
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"':
        fputs("\\\"", stdout);
        break;
      case '\\':
        fputs("\\\\", stdout);
        break;
      case '\b':
        fputs("\\b", stdout);
        break;
      case '\f':
        fputs("\\f", stdout);
        break;
      case '\n':
        fputs("\\n", stdout);
        break;
      case '\r':
        fputs("\\r", stdout);
        break;
      case '\t':
        fputs("\\t", stdout);
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          printf("\\u%04x", c);
        } else {
          putchar(c);
        }
    }
    i++;
  }
}

void PutCsv(const char* bytes, size_t count) {
  CsvPutField(stdout, CsvForm::CsvRfc4180, bytes, count);
}
