#include "VornstCalls.h"

#include <sqlite3.h>
#include <string.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <initializer_list>
#include <new>

#include "Files.h"

namespace {

// The functions of the engine that a call through the private connection
// answers; their names and argument counts, and a statement for each.
struct Delegated {
  const char* name;
  int argc;
};
constexpr Delegated kDelegated[] = {
    {"like", 2}, {"like", 3}, {"glob", 2}, {"trim", 2}, {"ltrim", 2}, {"rtrim", 2},
};
// printf and format take 1 to the engine's most arguments.
constexpr int kMostArgs = 127;

// The stop of the request now running, for the allocator and the
// replacements: the serving thread's own (a metrics thread beside it
// allocates unhindered). File-level because the engine's allocator is
// process-wide and has no argument to carry it.
struct Stop {
  long long atMs = 0;
  const volatile sig_atomic_t* flag = nullptr;
  bool reached = false;
};
thread_local Stop stop;

// The engine's heap: what the wrapped allocator hands out, at most capBytes
// (0: no cap). Counted here rather than by the engine's own statistics
// (sqlite3_hard_heap_limit64), which take a process-wide mutex around every
// allocation, about a fifth of a point query's instructions.
struct Heap {
  sqlite3_mem_methods engine{};  // the allocator wrapped
  long long capBytes = 0;
  std::atomic<long long> used{0};
} heap;

bool PastStop() {
  if (stop.atMs == 0 && !stop.flag) return false;
  if ((stop.flag && *stop.flag) || (stop.atMs > 0 && ClockNowMs() >= stop.atMs)) {
    stop.reached = true;
  }
  return stop.reached;
}

// Whether n more bytes fit under the cap; when they do they are counted.
bool Take(long long n) {
  if (heap.capBytes <= 0) return true;
  if (heap.used.fetch_add(n, std::memory_order_relaxed) + n <= heap.capBytes) return true;
  heap.used.fetch_sub(n, std::memory_order_relaxed);
  return false;
}

void Give(long long n) {
  if (heap.capBytes > 0) heap.used.fetch_sub(n, std::memory_order_relaxed);
}

void* GatedMalloc(int n) {
  if (n >= CALLS_GATED_BYTES && PastStop()) return nullptr;
  if (!Take(n)) return nullptr;
  void* p = heap.engine.xMalloc(n);
  if (!p) {
    Give(n);
    return nullptr;
  }
  // The allocator may round up; the cap counts what it really holds.
  const long long extra = heap.engine.xSize(p) - n;
  if (extra > 0 && !Take(extra)) {
    Give(n);
    heap.engine.xFree(p);
    return nullptr;
  }
  return p;
}

void GatedFree(void* p) {
  if (!p) return;
  Give(heap.engine.xSize(p));
  heap.engine.xFree(p);
}

void* GatedRealloc(void* p, int n) {
  if (n >= CALLS_GATED_BYTES && PastStop()) return nullptr;
  const long long before = p ? heap.engine.xSize(p) : 0;
  if (n > before && !Take(n - before)) return nullptr;
  void* q = heap.engine.xRealloc(p, n);
  if (!q) {
    if (n > before) Give(n - before);
    return nullptr;
  }
  const long long after = heap.engine.xSize(q);
  const long long counted = n > before ? n : before;
  if (after > counted) {
    if (!Take(after - counted)) {
      // Kept anyway: the engine already has it; the next allocation pays.
      heap.used.fetch_add(after - counted, std::memory_order_relaxed);
    }
  } else if (after < counted) {
    Give(counted - after);
  }
  return q;
}

}  // namespace

// Owns engine (the private connection) and its statements. Invariant: every
// statement is reset and its bindings cleared between calls.
struct VornstCalls {
  sqlite3* engine = nullptr;
  sqlite3_stmt* fixed[sizeof kDelegated / sizeof kDelegated[0]] = {};
  sqlite3_stmt* printfs[kMostArgs + 1] = {};  // by argument count
  sqlite3_stmt* formats[kMostArgs + 1] = {};
};

namespace {

// The largest value the handle of this call may build.
long long LengthLimit(sqlite3_context* ctx) {
  return sqlite3_limit(sqlite3_context_db_handle(ctx), SQLITE_LIMIT_LENGTH, -1);
}

sqlite3_stmt* Prepare(sqlite3* engine, const char* name, int argc) {
  char sql[1024];
  int n = snprintf(sql, sizeof sql, "SELECT %s(", name);
  for (int i = 1; i <= argc; ++i) n += snprintf(sql + n, sizeof sql - n, i > 1 ? ",?%d" : "?%d", i);
  snprintf(sql + n, sizeof sql - n, ")");
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v3(engine, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK) {
    sqlite3_finalize(st);
    return nullptr;
  }
  return st;
}

// Binds each argument without a copy: the values live until the call returns,
// and the statement is reset before that.
void Bind(sqlite3_stmt* st, int argc, sqlite3_value** argv) {
  for (int i = 0; i < argc; ++i) {
    sqlite3_value* v = argv[i];
    switch (sqlite3_value_type(v)) {
      case SQLITE_INTEGER:
        sqlite3_bind_int64(st, i + 1, sqlite3_value_int64(v));
        break;
      case SQLITE_FLOAT:
        sqlite3_bind_double(st, i + 1, sqlite3_value_double(v));
        break;
      case SQLITE_TEXT: {
        const unsigned char* t = sqlite3_value_text(v);
        sqlite3_bind_text(st, i + 1, reinterpret_cast<const char*>(t), sqlite3_value_bytes(v),
                          SQLITE_STATIC);
        break;
      }
      case SQLITE_BLOB: {
        const void* b = sqlite3_value_blob(v);
        const int n = sqlite3_value_bytes(v);
        if (b) {
          sqlite3_bind_blob(st, i + 1, b, n, SQLITE_STATIC);
        } else {
          sqlite3_bind_zeroblob(st, i + 1, 0);
        }
        break;
      }
      default:
        sqlite3_bind_null(st, i + 1);
        break;
    }
  }
}

// Answers the call with the engine's own function of the private connection.
// A replacement called after the request's stop fails as the engine's
// statements do then.
bool Stopped(sqlite3_context* ctx) {
  if (!PastStop()) return false;
  sqlite3_result_error(ctx, "interrupted", -1);
  sqlite3_result_error_code(ctx, SQLITE_INTERRUPT);
  return true;
}

void Delegate(sqlite3_context* ctx, VornstCalls* calls, sqlite3_stmt* st, int argc,
              sqlite3_value** argv) {
  if (!st) {
    sqlite3_result_error_nomem(ctx);
    return;
  }
  Bind(st, argc, argv);
  const int rc = sqlite3_step(st);
  if (rc == SQLITE_ROW) {
    sqlite3_result_value(ctx, sqlite3_column_value(st, 0));
  } else if (rc == SQLITE_TOOBIG) {
    sqlite3_result_error_toobig(ctx);
  } else if (rc == SQLITE_NOMEM) {
    sqlite3_result_error_nomem(ctx);
  } else {
    sqlite3_result_error(ctx, sqlite3_errmsg(calls->engine), -1);
    sqlite3_result_error_code(ctx, rc);
  }
  sqlite3_reset(st);
  sqlite3_clear_bindings(st);
}

VornstCalls* CallsOf(sqlite3_context* ctx) {
  return static_cast<VornstCalls*>(sqlite3_user_data(ctx));
}

long long Add(long long a, long long b) { return a > LLONG_MAX - b ? LLONG_MAX : a + b; }

// ---- printf and format ------------------------------------------------------

// Walks the format as the engine's formatter does, taking the arguments in
// the same order, and sums what each conversion may write at most.
long long PrintfBound(int argc, sqlite3_value** argv) {
  const unsigned char* fmt = sqlite3_value_text(argv[0]);
  if (!fmt) return 0;
  int next = 1;  // the next argument a conversion takes
  auto intArg = [&]() -> long long {
    return next < argc ? static_cast<int>(sqlite3_value_int64(argv[next++])) : 0;
  };
  auto textBytes = [&]() -> long long {
    if (next >= argc) return 0;
    sqlite3_value* v = argv[next++];
    // The engine's text of a number is short; a value's bytes are its length.
    return sqlite3_value_type(v) == SQLITE_NULL ? 6 : sqlite3_value_bytes(v);
  };
  long long total = 0;
  for (const unsigned char* p = fmt; *p;) {
    if (*p != '%') {
      ++p;
      total = Add(total, 1);
      continue;
    }
    unsigned char c = *++p;
    if (c == 0) {
      total = Add(total, 1);
      break;
    }
    long long width = 0;
    long long precision = -1;
    bool done = false;
    do {
      switch (c) {
        case '-':
        case '+':
        case ' ':
        case '#':
        case '!':
        case '0':
        case ',':
          break;
        case 'l':
          c = *++p;
          if (c == 'l') c = *++p;
          done = true;
          break;
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
        case '7':
        case '8':
        case '9': {
          unsigned wx = c - '0';
          while ((c = *++p) >= '0' && c <= '9') wx = wx * 10 + (c - '0');
          width = wx & 0x7fffffff;
          if (c != '.' && c != 'l') {
            done = true;
          } else {
            --p;
          }
          break;
        }
        case '*': {
          long long w = intArg();
          if (w < 0) w = w >= -2147483647 ? -w : 0;
          width = w;
          if ((c = p[1]) != '.' && c != 'l') {
            c = *++p;
            done = true;
          }
          break;
        }
        case '.': {
          c = *++p;
          if (c == '*') {
            long long q = intArg();
            if (q < 0) q = q >= -2147483647 ? -q : -1;
            precision = q;
            c = *++p;
          } else {
            unsigned px = 0;
            while (c >= '0' && c <= '9') {
              px = px * 10 + (c - '0');
              c = *++p;
            }
            precision = px & 0x7fffffff;
          }
          if (c == 'l') {
            --p;
          } else {
            done = true;
          }
          break;
        }
        default:
          done = true;
          break;
      }
    } while (!done && (c = *++p) != 0);
    if (c == 0) break;
    ++p;  // past the conversion character
    const long long prec = precision > 0 ? precision : 0;
    long long most = width;
    switch (c) {
      case 'd':
      case 'i':
      case 'u':
      case 'x':
      case 'X':
      case 'o':
      case 'p':
      case 'r':
        intArg();
        most = Add(Add(width, prec), 80);
        break;
      case 'f':
      case 'e':
      case 'E':
      case 'g':
      case 'G':
        if (next < argc) ++next;
        most = Add(Add(width, prec), 400);
        break;
      case 'c': {
        // One character of the text, written precision times.
        long long bytes = 1;
        if (next < argc) {
          const unsigned char* t = sqlite3_value_text(argv[next++]);
          if (t && (t[0] & 0xC0) == 0xC0) {
            while (bytes < 4 && (t[bytes] & 0xC0) == 0x80) ++bytes;
          }
        }
        most = Add(width, prec > LLONG_MAX / 4 ? LLONG_MAX : (prec + 1) * bytes);
        break;
      }
      case 's':
      case 'z':
        most = Add(width, textBytes());
        break;
      case 'q':
      case 'Q':
      case 'w':
        most = Add(width, Add(textBytes() * 2, 3));
        break;
      case '%':
        most = 1;
        break;
      case 'n':
        most = 0;
        break;
      default:
        // Anything else ends the formatting there.
        return total;
    }
    total = Add(total, most);
  }
  return total;
}

void PrintfChecked(sqlite3_context* ctx, int argc, sqlite3_value** argv, sqlite3_stmt** stmts) {
  // Without a format the engine's answer is NULL; more arguments than the
  // engine takes cannot reach here (SQLITE_LIMIT_FUNCTION_ARG).
  if (argc < 1 || argc > kMostArgs || Stopped(ctx)) return;
  if (PrintfBound(argc, argv) > LengthLimit(ctx)) {
    sqlite3_result_error_toobig(ctx);
    return;
  }
  Delegate(ctx, CallsOf(ctx), stmts[argc], argc, argv);
}

void OnPrintf(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  PrintfChecked(ctx, argc, argv, CallsOf(ctx)->printfs);
}

void OnFormat(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  PrintfChecked(ctx, argc, argv, CallsOf(ctx)->formats);
}

// ---- instr and replace -----------------------------------------------------

// The engine's instr: the 1-based position of the first occurrence of the
// needle, counted in characters for text and bytes for BLOBs; 0 when there is
// none, 1 for an empty needle, NULL when either is NULL. A text and a BLOB
// are compared as texts. Text positions are character starts: the engine
// steps over continuation bytes.
void OnInstr(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (Stopped(ctx)) return;
  const int typeHay = sqlite3_value_type(argv[0]);
  const int typeNeedle = sqlite3_value_type(argv[1]);
  if (typeHay == SQLITE_NULL || typeNeedle == SQLITE_NULL) return;
  int nHay = sqlite3_value_bytes(argv[0]);
  int nNeedle = sqlite3_value_bytes(argv[1]);
  if (nNeedle <= 0) {
    sqlite3_result_int(ctx, 1);
    return;
  }
  const unsigned char* hay;
  const unsigned char* needle;
  bool text = true;
  sqlite3_value* c1 = nullptr;
  sqlite3_value* c2 = nullptr;
  if (typeHay == SQLITE_BLOB && typeNeedle == SQLITE_BLOB) {
    hay = static_cast<const unsigned char*>(sqlite3_value_blob(argv[0]));
    needle = static_cast<const unsigned char*>(sqlite3_value_blob(argv[1]));
    text = false;
  } else if (typeHay != SQLITE_BLOB && typeNeedle != SQLITE_BLOB) {
    hay = sqlite3_value_text(argv[0]);
    needle = sqlite3_value_text(argv[1]);
  } else {
    c1 = sqlite3_value_dup(argv[0]);
    c2 = sqlite3_value_dup(argv[1]);
    hay = c1 ? sqlite3_value_text(c1) : nullptr;
    needle = c2 ? sqlite3_value_text(c2) : nullptr;
    nHay = c1 ? sqlite3_value_bytes(c1) : 0;
    nNeedle = c2 ? sqlite3_value_bytes(c2) : 0;
    if (!hay || !needle) {
      sqlite3_value_free(c1);
      sqlite3_value_free(c2);
      sqlite3_result_error_nomem(ctx);
      return;
    }
  }
  if (!needle || (nHay > 0 && !hay)) {
    sqlite3_result_error_nomem(ctx);
    return;
  }
  int n = 0;
  if (nNeedle <= nHay) {
    if (text && (needle[0] & 0xC0) == 0x80) {
      // Only the first position can start with a continuation byte.
      n = memcmp(hay, needle, static_cast<size_t>(nNeedle)) == 0 ? 1 : 0;
    } else if (const void* at =
                   memmem(hay, static_cast<size_t>(nHay), needle, static_cast<size_t>(nNeedle))) {
      const long off = static_cast<const unsigned char*>(at) - hay;
      if (!text) {
        n = static_cast<int>(off + 1);
      } else {
        n = 1;
        for (long i = 1; i <= off; ++i) n += (hay[i] & 0xC0) != 0x80;
      }
    }
  }
  sqlite3_value_free(c1);
  sqlite3_value_free(c2);
  sqlite3_result_int(ctx, n);
}

// The engine's replace: every non-overlapping occurrence of the pattern, left
// to right, byte for byte, replaced; the result is text. An empty pattern
// (one whose first byte is NUL included) gives the value back, as the engine
// does, by the engine's own function.
void OnReplace(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (Stopped(ctx)) return;
  const unsigned char* str = sqlite3_value_text(argv[0]);
  if (!str) return;
  const long long nStr = sqlite3_value_bytes(argv[0]);
  const unsigned char* pattern = sqlite3_value_text(argv[1]);
  if (!pattern) return;
  if (pattern[0] == 0) {
    sqlite3_result_text(ctx, reinterpret_cast<const char*>(str), static_cast<int>(nStr),
                        SQLITE_TRANSIENT);
    return;
  }
  const long long nPattern = sqlite3_value_bytes(argv[1]);
  const unsigned char* rep = sqlite3_value_text(argv[2]);
  if (!rep) return;
  const long long nRep = sqlite3_value_bytes(argv[2]);
  const long long limit = LengthLimit(ctx);
  // The length first, so the result is allocated once.
  long long nOut = 0;
  long long count = 0;
  for (long long i = 0; i + nPattern <= nStr;) {
    const void* at =
        memmem(str + i, static_cast<size_t>(nStr - i), pattern, static_cast<size_t>(nPattern));
    if (!at) break;
    ++count;
    i = static_cast<const unsigned char*>(at) - str + nPattern;
  }
  nOut = nStr + count * (nRep - nPattern);
  if (nOut > limit) {
    sqlite3_result_error_toobig(ctx);
    return;
  }
  auto* out = static_cast<unsigned char*>(sqlite3_malloc64(static_cast<sqlite3_uint64>(nOut) + 1));
  if (!out) {
    sqlite3_result_error_nomem(ctx);
    return;
  }
  long long j = 0;
  long long i = 0;
  while (i < nStr) {
    const void* at = i + nPattern <= nStr ? memmem(str + i, static_cast<size_t>(nStr - i), pattern,
                                                   static_cast<size_t>(nPattern))
                                          : nullptr;
    const long long upTo = at ? static_cast<const unsigned char*>(at) - str : nStr;
    memcpy(out + j, str + i, static_cast<size_t>(upTo - i));
    j += upTo - i;
    i = upTo;
    if (!at) break;
    memcpy(out + j, rep, static_cast<size_t>(nRep));
    j += nRep;
    i += nPattern;
  }
  out[j] = 0;
  sqlite3_result_text64(ctx, reinterpret_cast<char*>(out), static_cast<sqlite3_uint64>(j),
                        sqlite3_free, SQLITE_UTF8);
}

// The engine's length: bytes of a BLOB or a number's text, characters of a
// text up to its first NUL (a lead byte with the continuation bytes behind it
// is one character, a stray continuation byte one), NULL for NULL. Replaced
// only so that a row of many lengths of a large value stops at its request's
// stop: loading the value and counting it cost a scan each, between which the
// engine never looks at the time.
void OnLength(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (Stopped(ctx)) return;
  switch (sqlite3_value_type(argv[0])) {
    case SQLITE_BLOB:
    case SQLITE_INTEGER:
    case SQLITE_FLOAT:
      sqlite3_result_int(ctx, sqlite3_value_bytes(argv[0]));
      return;
    case SQLITE_TEXT: {
      const unsigned char* z = sqlite3_value_text(argv[0]);
      if (!z) return;
      const unsigned char* z0 = z;
      unsigned char c;
      while ((c = *z) != 0) {
        ++z;
        if (c >= 0xC0) {
          while ((*z & 0xC0) == 0x80) {
            ++z;
            ++z0;
          }
        }
      }
      sqlite3_result_int(ctx, static_cast<int>(z - z0));
      return;
    }
    default:
      return;
  }
}

// ---- like, glob and the trims with a set ------------------------------------

// The engine matches a pattern against a value, or a set against each end of
// a value, in at most about their lengths' product of steps.
void Costed(sqlite3_context* ctx, int argc, sqlite3_value** argv, const char* name,
            sqlite3_stmt* st, int valueArg, int patternArg) {
  if (Stopped(ctx)) return;
  const long long value = sqlite3_value_bytes(argv[valueArg]);
  const long long pattern = sqlite3_value_bytes(argv[patternArg]);
  if (value > 0 && pattern > CALLS_COST_BUDGET / value) {
    char message[96];
    snprintf(message, sizeof message, "%s: value and pattern too long together", name);
    sqlite3_result_error(ctx, message, -1);
    return;
  }
  Delegate(ctx, CallsOf(ctx), st, argc, argv);
}

// like(P, V[, E]) and glob(P, V) take the pattern first.
template <int kIndex>
void OnLike(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  Costed(ctx, argc, argv, kDelegated[kIndex].name, CallsOf(ctx)->fixed[kIndex], 1, 0);
}
template <int kIndex>
void OnTrim(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  Costed(ctx, argc, argv, kDelegated[kIndex].name, CallsOf(ctx)->fixed[kIndex], 0, 1);
}

typedef void (*CallFn)(sqlite3_context*, int, sqlite3_value**);
constexpr CallFn kDelegatedFns[] = {OnLike<0>, OnLike<1>, OnLike<2>,
                                    OnTrim<3>, OnTrim<4>, OnTrim<5>};
static_assert(sizeof kDelegatedFns / sizeof kDelegatedFns[0] ==
              sizeof kDelegated / sizeof kDelegated[0]);

// Flags of every replacement: as the built-ins, usable in indexes, generated
// columns and a schema that is not trusted.
constexpr int kFlags = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS;

void SetLimit(sqlite3* db, int id, long long want) {
  const int cap = want > INT_MAX ? INT_MAX : static_cast<int>(want);
  sqlite3_limit(db, id, cap);
}

}  // namespace

int CallsGateAllocations(long long maxHeapBytes) {
  if (sqlite3_config(SQLITE_CONFIG_GETMALLOC, &heap.engine) != SQLITE_OK) return -1;
  heap.capBytes = maxHeapBytes;
  sqlite3_mem_methods gated = heap.engine;
  gated.xMalloc = GatedMalloc;
  gated.xRealloc = GatedRealloc;
  gated.xFree = GatedFree;
  return sqlite3_config(SQLITE_CONFIG_MALLOC, &gated) == SQLITE_OK ? 0 : -1;
}

void CallsStopAt(long long stopMs, const volatile sig_atomic_t* flag) {
  stop.atMs = stopMs;
  stop.flag = flag;
  stop.reached = false;
}

bool CallsStopped() { return stop.reached; }

bool CallsPastStop() { return PastStop(); }

void CallsSetLimits(VornstCalls* calls, sqlite3* db, long long maxValueBytes, int maxSqlBytes) {
  const long long length = maxValueBytes > 0 ? maxValueBytes : kCallsEngineLength;
  for (sqlite3* h : {db, calls ? calls->engine : nullptr}) {
    if (!h) continue;
    SetLimit(h, SQLITE_LIMIT_LENGTH, length);
    if (maxSqlBytes > 0) SetLimit(h, SQLITE_LIMIT_SQL_LENGTH, maxSqlBytes);
    // The engine's own defaults, written down so that a build of the engine
    // with larger ones does not change what one statement may cost.
    SetLimit(h, SQLITE_LIMIT_COLUMN, 2000);
    SetLimit(h, SQLITE_LIMIT_EXPR_DEPTH, 1000);
    SetLimit(h, SQLITE_LIMIT_COMPOUND_SELECT, 500);
    SetLimit(h, SQLITE_LIMIT_FUNCTION_ARG, kMostArgs);
    SetLimit(h, SQLITE_LIMIT_TRIGGER_DEPTH, 1000);
    SetLimit(h, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, length < 50000 ? length : 50000);
  }
}

VornstCalls* CallsMake(sqlite3* db, long long maxValueBytes, int maxSqlBytes) {
  auto* calls = new (std::nothrow) VornstCalls;
  if (!calls) return nullptr;
  if (sqlite3_open_v2(":memory:", &calls->engine, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    CallsDestroy(calls);
    return nullptr;
  }
  bool ok = true;
  for (size_t i = 0; i < sizeof kDelegated / sizeof kDelegated[0]; ++i) {
    calls->fixed[i] = Prepare(calls->engine, kDelegated[i].name, kDelegated[i].argc);
    ok = ok && calls->fixed[i];
  }
  for (int n = 1; n <= kMostArgs && ok; ++n) {
    calls->printfs[n] = Prepare(calls->engine, "printf", n);
    calls->formats[n] = Prepare(calls->engine, "format", n);
    ok = calls->printfs[n] && calls->formats[n];
  }
  if (!ok) {
    CallsDestroy(calls);
    return nullptr;
  }
  CallsSetLimits(calls, db, maxValueBytes, maxSqlBytes);
  int rc = SQLITE_OK;
  auto add = [&](const char* name, int argc, CallFn fn) {
    if (rc == SQLITE_OK) {
      rc = sqlite3_create_function_v2(db, name, argc, kFlags, calls, fn, nullptr, nullptr, nullptr);
    }
  };
  add("printf", -1, OnPrintf);
  add("format", -1, OnFormat);
  add("instr", 2, OnInstr);
  add("length", 1, OnLength);
  add("replace", 3, OnReplace);
  for (size_t i = 0; i < sizeof kDelegated / sizeof kDelegated[0]; ++i) {
    add(kDelegated[i].name, kDelegated[i].argc, kDelegatedFns[i]);
  }
  if (rc != SQLITE_OK) {
    CallsDestroy(calls);
    return nullptr;
  }
  return calls;
}

void CallsDestroy(VornstCalls* calls) {
  if (!calls) return;
  for (sqlite3_stmt* st : calls->fixed) sqlite3_finalize(st);
  for (sqlite3_stmt* st : calls->printfs) sqlite3_finalize(st);
  for (sqlite3_stmt* st : calls->formats) sqlite3_finalize(st);
  sqlite3_close(calls->engine);
  delete calls;
}
