// Fuzz target: the percent decoding and field extraction of the CGI front
// end over arbitrary query strings and form bodies, and the server's own
// percent decoder escGet over the same bytes.
//
// Each decoder works in place on a heap block of exactly the size it is
// given (plus the one byte UrlDecode may terminate with), so a read or write
// past it is caught by the sanitizers. Each result is also compared with a
// plain model written from the decoder's contract:
// - UrlDecode: "%XY" with one or two hexadecimal digits becomes that byte and
//   always spans three bytes, '&' becomes a space, other bytes stay; -1 at a
//   '%' without a hexadecimal digit, leaving the rest of the block as it was;
// - CgiTakeQueryFields and CgiTakeFormFields: the user name and password
//   end in a NUL within their 63 bytes and hold only bytes of 33..127 (the
//   server keeps no more of them, and a control byte must not end a command
//   of the handshake early); the query lies inside the text, with a NUL
//   right after its bytes;
// - escGet: each '%' read as the C library's "%2X" reads the bytes after it
//   (within the given length), '+' kept, nothing terminated.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Cgi.h"
#include "CgiInternal.h"
#include "Vornct.h"

namespace {

[[noreturn]] void Fail(const char* what, const uint8_t* data, size_t size) {
  fprintf(stderr, "cgi_fuzz: %s\n  input:", what);
  for (size_t i = 0; i < size && i < 200; ++i) fprintf(stderr, " %02x", data[i]);
  fprintf(stderr, "\n");
  abort();
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int ModelUrlDecode(char* t, int n) {
  int in = 0, out = 0;
  while (in < n) {
    if (t[in] == '%') {
      int hi = in + 1 < n ? Hex(t[in + 1]) : -1;
      if (hi < 0) return -1;
      int lo = in + 2 < n ? Hex(t[in + 2]) : -1;
      t[out++] = static_cast<char>(lo < 0 ? hi : hi * 16 + lo);
      in += 3;
    } else {
      t[out++] = t[in] == '&' ? ' ' : t[in];
      ++in;
    }
  }
  t[out] = '\0';
  return 0;
}

int ModelEscGet(char* buf, unsigned int n) {
  unsigned int rd = 0, wr = 0;
  while (rd < n) {
    if (buf[rd] != '%') {
      buf[wr++] = buf[rd++];
      continue;
    }
    std::string rest(buf + rd + 1, buf + n);  // sscanf stops at a NUL inside, as the digits must
    unsigned int v = 0;
    if (sscanf(rest.c_str(), "%2X", &v) != 1) return -1;
    buf[wr++] = static_cast<char>(v & 0xFF);
    rd += 3;
  }
  return 0;
}

char* Block(const uint8_t* data, size_t size, size_t extra) {
  char* b = static_cast<char*>(malloc(size + extra ? size + extra : 1));
  if (size) memcpy(b, data, size);
  for (size_t i = size; i < size + extra; ++i) b[i] = 0;
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  const int n = static_cast<int>(size);

  // The program's copy: the query string and its NUL.
  char* text = Block(data, size, 1);
  char* model = Block(data, size, 1);
  const int got = UrlDecode(text, n);
  const int want = ModelUrlDecode(model, n);
  if (got != want || memcmp(text, model, size + 1) != 0) Fail("UrlDecode differs", data, size);

  free(text);
  free(model);

  for (bool form : {false, true}) {
    char* pairs = Block(data, size, 1);
    CgiFields f;
    memset(&f, 0x55, sizeof f);
    size_t queryLength = 0;
    (form ? CgiTakeFormFields : CgiTakeQueryFields)(pairs, size, &f, &queryLength);
    for (const char* field : {f.user, f.pass}) {
      const void* end = memchr(field, 0, 63);
      if (end == nullptr) Fail("a credential is not terminated", data, size);
      for (const char* p = field; p != end; ++p) {
        if (*p < 33) Fail("a credential holds a byte the server would cut", data, size);
      }
    }
    if (f.queryAt >= 0) {
      if (static_cast<size_t>(f.queryAt) + queryLength > size)
        Fail("query beyond the text", data, size);
      if (pairs[f.queryAt + queryLength] != '\0') Fail("query not terminated", data, size);
    } else if (f.queryAt != -1) {
      Fail("queryAt neither an offset nor -1", data, size);
    }
    free(pairs);
  }

  // escGet: exactly size bytes, no terminator expected or written.
  char* esc = Block(data, size, 0);
  char* escModel = Block(data, size, 0);
  unsigned int len = static_cast<unsigned int>(size);
  const int e1 = escGet(esc, &len);
  const int e2 = ModelEscGet(escModel, static_cast<unsigned int>(size));
  if (len != size) Fail("escGet changed the length", data, size);
  if (e1 != e2 || (size && memcmp(esc, escModel, size) != 0)) Fail("escGet differs", data, size);
  free(esc);
  free(escModel);
  return 0;
}
