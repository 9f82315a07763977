// The read transaction kept open between requests (VornctKeptRead.h).
#include "VornctKeptRead.h"

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>

#include "Vornct.h"

namespace {

// The WAL index as the engine lays it out in shared memory: its header twice
// (48 bytes each, the first copy written last by a commit), then the
// checkpoint's record, which begins with the count of frames copied back.
constexpr int kIndexRegionBytes = 32768;  // the engine's region size; region 0 holds the header
constexpr size_t kHeaderBytes = 48;
constexpr size_t kMaxFrameAt = 16;  // in the header: frames the WAL holds
constexpr size_t kBackfillAt = 2 * kHeaderBytes;
constexpr size_t kBackfillBytes = 4;

}  // namespace

struct VornctKeptRead {
  sqlite3* db = nullptr;
  // PRAGMA main.schema_version, stepped to its row and left standing: while
  // it stands, the read transaction it began stays open for every statement.
  sqlite3_stmt* pin = nullptr;
  sqlite3_stmt* mode = nullptr;  // PRAGMA main.journal_mode
  // Region 0 of the WAL index, valid while held (the WAL cannot be closed
  // while a read is open on it); null otherwise.
  const volatile unsigned char* index = nullptr;
  // The header's first copy and the checkpoint count when the read began.
  unsigned char seen[kHeaderBytes + kBackfillBytes] = {};
  bool held = false;
  bool used = false;    // a statement ran in it since the last VornctKeptReadIdle
  long long sinceMs = 0;  // when VornctKeptReadIdle last saw it used
  bool notWal = false;  // the file was not in WAL mode when last looked at
  // From this many frames in the WAL on, no read is kept (see Begin).
  uint32_t mostFrames = 1000;
};

namespace {

void Copy(const volatile unsigned char* index, unsigned char* out) {
  // Pairs with the engine's barrier between writing a header and using it.
  std::atomic_thread_fence(std::memory_order_acquire);
  for (size_t i = 0; i < kHeaderBytes; ++i) out[i] = index[i];
  for (size_t i = 0; i < kBackfillBytes; ++i) out[kHeaderBytes + i] = index[kBackfillAt + i];
}

// Whether the file is as it was when the kept read began. A header caught
// half-written differs too, and only lets the read go early.
bool Fresh(const VornctKeptRead* k) {
  unsigned char now[sizeof k->seen];
  Copy(k->index, now);
  return memcmp(now, k->seen, sizeof now) == 0;
}

void LetGo(VornctKeptRead* k) {
  if (!k->held) return;
  sqlite3_reset(k->pin);
  k->held = false;
  k->index = nullptr;
}

// Region 0 of the WAL index of db's main file, extending nothing; null
// when the file is not in WAL mode (or has no such index).
const volatile unsigned char* Index(VornctKeptRead* k) {
  const int rc = sqlite3_step(k->mode);
  const unsigned char* mode = rc == SQLITE_ROW ? sqlite3_column_text(k->mode, 0) : nullptr;
  const bool wal = mode && sqlite3_stricmp(reinterpret_cast<const char*>(mode), "wal") == 0;
  sqlite3_reset(k->mode);
  if (!wal) return nullptr;
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(k->db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK ||
      !file || !file->pMethods || file->pMethods->iVersion < 2 || !file->pMethods->xShmMap) {
    return nullptr;
  }
  void volatile* region = nullptr;
  if (file->pMethods->xShmMap(file, 0, kIndexRegionBytes, 0, &region) != SQLITE_OK) return nullptr;
  return static_cast<const volatile unsigned char*>(region);
}

// Whose rights judge statements: none, while this lives. The kept read's
// statements are the server's own, and no client's rights may refuse them
// when the engine prepares them again after a schema change.
class AsServer {
 public:
  explicit AsServer(VornctShare* share) : share_(share), running_(share->running) {
    share->running = nullptr;
  }
  ~AsServer() { share_->running = running_; }
  AsServer(const AsServer&) = delete;
  AsServer& operator=(const AsServer&) = delete;

 private:
  VornctShare* share_;
  Vornct* running_;
};

void Begin(VornctShare* share, VornctKeptRead* k) {
  if (k->notWal) return;
  AsServer own(share);
  const volatile unsigned char* index = Index(k);
  if (!index) {
    k->notWal = true;
    return;
  }
  // The header is taken before the read begins: a commit in between makes
  // the next look find a difference and begin again, never miss one.
  Copy(index, k->seen);
  uint32_t frames = 0;
  memcpy(&frames, k->seen + kMaxFrameAt, sizeof frames);
  // A checkpoint copies back only the frames below every open read, and the
  // WAL starts over only when no read is open on it. Below the checkpoint's
  // size nothing waits for either; from it on, reads are short again until
  // the WAL has started over, so it stays about that size.
  if (frames >= k->mostFrames) return;
  if (sqlite3_step(k->pin) != SQLITE_ROW) {
    sqlite3_reset(k->pin);
    return;
  }
  k->held = true;
  k->index = index;
  k->used = true;
}

// A statement that can do nothing but read, outside any transaction.
bool PureRead(sqlite3* db, sqlite3_stmt* stmt) {
  return sqlite3_stmt_readonly(stmt) && sqlite3_column_count(stmt) > 0 &&
         sqlite3_get_autocommit(db);
}

}  // namespace

VornctKeptRead* VornctKeptReadMake(sqlite3* db) {
  auto* k = new (std::nothrow) VornctKeptRead();
  if (!k) return nullptr;
  k->db = db;
  if (sqlite3_prepare_v3(db, "PRAGMA main.schema_version", -1, SQLITE_PREPARE_PERSISTENT, &k->pin,
                         nullptr) != SQLITE_OK ||
      sqlite3_prepare_v3(db, "PRAGMA main.journal_mode", -1, SQLITE_PREPARE_PERSISTENT, &k->mode,
                         nullptr) != SQLITE_OK ||
      !k->pin || !k->mode) {
    VornctKeptReadDestroy(k);
    return nullptr;
  }
  // The engine's own checkpoint size, when it checkpoints by itself.
  sqlite3_stmt* size = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA main.wal_autocheckpoint", -1, &size, nullptr) == SQLITE_OK &&
      sqlite3_step(size) == SQLITE_ROW && sqlite3_column_int(size, 0) > 0) {
    k->mostFrames = static_cast<uint32_t>(sqlite3_column_int(size, 0));
  }
  sqlite3_finalize(size);
  return k;
}

void VornctKeptReadDestroy(VornctKeptRead* kept) {
  if (!kept) return;
  LetGo(kept);
  sqlite3_finalize(kept->pin);
  sqlite3_finalize(kept->mode);
  delete kept;
}

void VornctKeptReadLook(VornctShare* share) {
  VornctKeptRead* k = share->kept;
  if (k && k->held && !Fresh(k)) LetGo(k);
}

void VornctKeptReadBefore(VornctShare* share, sqlite3_stmt* stmt) {
  VornctKeptRead* k = share->kept;
  if (!k) return;
  if (!PureRead(k->db, stmt)) {
    LetGo(k);
    k->notWal = false;  // it may have changed the journal mode
    return;
  }
  if (k->held && Fresh(k)) {
    k->used = true;
    return;
  }
  LetGo(k);
  Begin(share, k);
}

void VornctKeptReadLetGo(VornctShare* share) {
  if (share->kept) LetGo(share->kept);
}

int VornctKeptReadIdle(VornctShare* share, long long now) {
  VornctKeptRead* k = share->kept;
  if (!k || !k->held) return -1;
  if (k->used) {
    k->used = false;
    k->sinceMs = now;
  }
  const long long left = k->sinceMs + VORNCT_KEPT_READ_MS - now;
  if (left <= 0) {
    LetGo(k);
    return -1;
  }
  return static_cast<int>(left);
}
