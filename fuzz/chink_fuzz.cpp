// Drives one Chink through an arbitrary sequence of the operations the server
// performs on its input and row buffers, with allocation failures injected
// between them, and checks it after every step against a plain model of what
// it must hold. Any disagreement or broken invariant aborts.
//
// Input layout: the first byte picks the limit; then each operation is one
// byte (mod 9) followed by its arguments:
//   0 add N bytes       len, then len bytes
//   1 add text (-1)     len, then len bytes, cut at the first NUL
//   2 reserve and fill  k (two bytes, mod 5000), then up to k bytes written
//                       at the insertion point, as the reading loop does
//   3 ChinkBreak
//   4 ChinkConsume      one byte: 250..255 give -1..-6, else scaled to 0..used+4
//   5 ChinkReset
//   6 switch both break characters to ETX
//   7 fail allocations in the next operation: the 1st, the 2nd, or all
//   8 stripbreaks
// Missing bytes read as 0, so every input is valid.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Alloc.h"
#include "Chink.h"

namespace {

#define CHECK(cond)                                                              \
  do {                                                                           \
    if (!(cond)) {                                                               \
      fprintf(stderr, "chink_fuzz: %s (line %d, op %d)\n", #cond, __LINE__, op); \
      abort();                                                                   \
    }                                                                            \
  } while (0)

constexpr int kLimits[] = {0, 1000, 1024, 2047, 2048, 3072, 4096, 10000, 65536};

class Input {
 public:
  Input(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
  bool Done() const { return p_ == end_; }
  uint8_t Byte() { return p_ < end_ ? *p_++ : 0; }
  // Up to n bytes of input, fewer when it runs out.
  std::string Take(size_t n) {
    size_t have = static_cast<size_t>(end_ - p_);
    if (n > have) n = have;
    std::string s(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    return s;
  }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

// Which allocations of the next operation fail: none, only the first, only
// the second, or every one.
enum class Fail { None, First, Second, All };

void Arm(Fail f) {
  switch (f) {
    case Fail::None:
      VornAllocFailAt(0);
      break;
    case Fail::First:
      VornAllocFailAt(1);
      break;
    case Fail::Second:
      VornAllocFailAt(2);
      break;
    case Fail::All:
      VornAllocFailFrom(1);
      break;
  }
}

bool Fails(Fail f, int nth) {
  return f == Fail::All || (f == Fail::First && nth == 1) || (f == Fail::Second && nth == 2);
}

// What the Chink must hold: its used bytes, its size and its break characters.
struct Model {
  std::string bytes;
  int size = 1024;
  int limit = 0;
  char break1 = 13;
  char break2 = 10;

  bool IsBreak(char b) const { return b == 0 || b == break1 || b == break2; }

  int BuffFor(int n, Fail f) {
    long long room = static_cast<long long>(size) - static_cast<long long>(bytes.size()) - n;
    if (room >= 0) return static_cast<int>(room);
    long long growth = -room > 1024 ? -room : 1024;
    if (size + growth > limit || Fails(f, 1)) return -1;
    size += static_cast<int>(growth);
    return static_cast<int>(growth + room);
  }

  void Strip() {
    size_t lead = 0;
    while (lead < bytes.size() && IsBreak(bytes[lead])) ++lead;
    bytes.erase(0, lead);
  }

  int Break() {
    if (!bytes.empty() && IsBreak(bytes[0])) Strip();
    for (size_t i = 0; i < bytes.size(); ++i) {
      if (IsBreak(bytes[i])) {
        bytes[i] = 0;
        return static_cast<int>(i);
      }
    }
    return 0;
  }

  void Consume(int n, Fail f) {
    int used = static_cast<int>(bytes.size());
    if (n > 0) {
      if (n > used) n = used;
      for (int k = 0; k < 3; ++k) {
        if (n < used && IsBreak(bytes[static_cast<size_t>(n)])) ++n;
      }
      bytes.erase(0, static_cast<size_t>(n));
    }
    if (!Fails(f, 1)) size = bytes.size() > 1024 ? static_cast<int>(bytes.size()) : 1024;
  }

  void Reset(Fail f) {
    if (!Fails(f, 1) || !Fails(f, 2)) size = 1024;
    bytes.clear();
  }
};

void Compare(const Chink* c, const Model& m, int op) {
  CHECK(c->used >= 0 && c->used <= c->size);
  CHECK(c->size >= 1024);
  CHECK(c->size <= (c->limit > 1024 ? c->limit : 1024));
  CHECK(c->size == m.size);
  CHECK(c->used == static_cast<int>(m.bytes.size()));
  CHECK(memcmp(c->data, m.bytes.data(), m.bytes.size()) == 0);
  CHECK(c->break1 == m.break1 && c->break2 == m.break2);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int op = -1;
  VornAllocFailAt(0);
  Input in(data, size);
  Model m;
  m.limit = kLimits[in.Byte() % (sizeof kLimits / sizeof kLimits[0])];
  Chink* c = ChinkMake(m.limit);
  CHECK(c != nullptr);
  CHECK(c->limit == m.limit);
  Compare(c, m, op);

  Fail fail = Fail::None;
  for (op = 0; !in.Done(); ++op) {
    uint8_t kind = in.Byte() % 9;
    Fail now = fail;
    fail = Fail::None;
    switch (kind) {
      case 0: {
        std::string piece = in.Take(in.Byte());
        bool fits = m.BuffFor(static_cast<int>(piece.size()), now) >= 0;
        Arm(now);
        int r = ChinkAdd(c, piece.data(), static_cast<int>(piece.size()));
        CHECK((r >= 0) == fits);
        if (fits) m.bytes += piece;
        break;
      }
      case 1: {
        std::string text = in.Take(in.Byte());
        text = text.c_str();  // the part before any NUL
        bool fits = m.BuffFor(static_cast<int>(text.size()), now) >= 0;
        Arm(now);
        int r = ChinkAdd(c, text.c_str(), -1);
        CHECK((r >= 0) == fits);
        if (fits) m.bytes += text;
        break;
      }
      case 2: {
        int hi = in.Byte();
        int k = ((hi << 8) | in.Byte()) % 5000;
        int want = m.BuffFor(k, now);
        Arm(now);
        int r = ChinkBuffFor(c, k);
        VornAllocFailAt(0);
        CHECK(r == want);
        if (r >= 0) {
          CHECK(c->size - c->used - k == r);
          std::string fill = in.Take(static_cast<size_t>(k));
          fill.resize(static_cast<size_t>(k), 'x');
          char* ins = ChinkIns(c);
          CHECK(ins == c->data + c->used);
          memcpy(ins, fill.data(), fill.size());
          c->used += k;
          m.bytes += fill;
        }
        break;
      }
      case 3: {
        Arm(now);
        int want = m.Break();
        int r = ChinkBreak(c);
        CHECK(r == want);
        if (r > 0) {
          // The request is NUL-terminated in place and holds no break byte.
          CHECK(r < c->used && c->data[r] == 0);
          for (int i = 0; i < r; ++i) {
            char b = c->data[i];
            CHECK(b != 0 && b != c->break1 && b != c->break2);
          }
          CHECK(strlen(c->data) == static_cast<size_t>(r));
        } else {
          // Nothing complete: no break byte is left anywhere in the buffer.
          for (int i = 0; i < c->used; ++i) {
            char b = c->data[i];
            CHECK(b != 0 && b != c->break1 && b != c->break2);
          }
        }
        break;
      }
      case 4: {
        uint8_t b = in.Byte();
        int n = b >= 250 ? 249 - b
                         : static_cast<int>(b * (static_cast<long>(m.bytes.size()) + 4) / 249);
        m.Consume(n, now);
        Arm(now);
        ChinkConsume(c, n);
        break;
      }
      case 5: {
        m.Reset(now);
        Arm(now);
        ChinkReset(c);
        CHECK(c->data[0] == 0);
        break;
      }
      case 6:
        m.break1 = m.break2 = 3;
        c->break1 = c->break2 = 3;
        break;
      case 7:
        fail = static_cast<Fail>(1 + in.Byte() % 3);
        break;
      case 8: {
        Arm(now);
        m.Strip();
        CHECK(stripbreaks(c) == c->data);
        break;
      }
    }
    VornAllocFailAt(0);
    Compare(c, m, op);
    CHECK(ChinkIns(c) == c->data + c->used);
  }
  ChinkDestroy(c);
  return 0;
}
