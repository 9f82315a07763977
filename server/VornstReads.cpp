// The read gate (CallsGateReads in VornstCalls.h): a file system over the
// engine's default one whose only change is that a main database file and
// its WAL stop giving bytes once the running request's stop has come. The
// engine answers a failed read as it answers any I/O error: the statement
// fails, a transaction it was in is rolled back, and the next one reads
// afresh; the request path reports the failure as the stop it was.
#include <sqlite3.h>

#include "VornstCalls.h"

namespace {

constexpr char kName[] = "vornhold-gated";

// A file of the gate: the default file system's own file lives in the bytes
// right behind it (the gate's szOsFile is the sum of both).
struct GatedFile {
  sqlite3_file base;
  sqlite3_file* real;
  bool gated;  // a main database or WAL file
};

sqlite3_file* Real(sqlite3_file* f) { return reinterpret_cast<GatedFile*>(f)->real; }
const sqlite3_io_methods* Io(sqlite3_file* f) { return Real(f)->pMethods; }

bool Shut(sqlite3_file* f) { return reinterpret_cast<GatedFile*>(f)->gated && CallsPastStop(); }

int Close(sqlite3_file* f) { return Io(f)->xClose(Real(f)); }
int Read(sqlite3_file* f, void* out, int n, sqlite3_int64 at) {
  if (Shut(f)) return SQLITE_IOERR_READ;
  return Io(f)->xRead(Real(f), out, n, at);
}
int Write(sqlite3_file* f, const void* in, int n, sqlite3_int64 at) {
  return Io(f)->xWrite(Real(f), in, n, at);
}
int Truncate(sqlite3_file* f, sqlite3_int64 size) { return Io(f)->xTruncate(Real(f), size); }
int Sync(sqlite3_file* f, int flags) { return Io(f)->xSync(Real(f), flags); }
int FileSize(sqlite3_file* f, sqlite3_int64* size) { return Io(f)->xFileSize(Real(f), size); }
int Lock(sqlite3_file* f, int level) { return Io(f)->xLock(Real(f), level); }
int Unlock(sqlite3_file* f, int level) { return Io(f)->xUnlock(Real(f), level); }
int CheckReservedLock(sqlite3_file* f, int* out) { return Io(f)->xCheckReservedLock(Real(f), out); }
int FileControl(sqlite3_file* f, int op, void* arg) { return Io(f)->xFileControl(Real(f), op, arg); }
int SectorSize(sqlite3_file* f) { return Io(f)->xSectorSize(Real(f)); }
int DeviceCharacteristics(sqlite3_file* f) { return Io(f)->xDeviceCharacteristics(Real(f)); }
int ShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  return Io(f)->xShmMap(Real(f), region, size, extend, out);
}
int ShmLock(sqlite3_file* f, int offset, int n, int flags) {
  return Io(f)->xShmLock(Real(f), offset, n, flags);
}
void ShmBarrier(sqlite3_file* f) { Io(f)->xShmBarrier(Real(f)); }
int ShmUnmap(sqlite3_file* f, int deleteFlag) { return Io(f)->xShmUnmap(Real(f), deleteFlag); }
// A page the engine would take from the file's memory map is read instead
// (no page: the engine then calls Read) once the stop has come.
int Fetch(sqlite3_file* f, sqlite3_int64 at, int n, void** page) {
  if (Shut(f)) {
    *page = nullptr;
    return SQLITE_OK;
  }
  return Io(f)->xFetch(Real(f), at, n, page);
}
int Unfetch(sqlite3_file* f, sqlite3_int64 at, void* page) {
  return Io(f)->xUnfetch(Real(f), at, page);
}

// The gate's methods for a file whose own methods are of version v (1 to 3):
// the same version, so the engine asks for nothing the file lacks.
sqlite3_io_methods io[3];

sqlite3_vfs gate;

sqlite3_vfs* Under(sqlite3_vfs* v) { return static_cast<sqlite3_vfs*>(v->pAppData); }

int Open(sqlite3_vfs* v, const char* name, sqlite3_file* f, int flags, int* outFlags) {
  auto* g = reinterpret_cast<GatedFile*>(f);
  g->real = reinterpret_cast<sqlite3_file*>(g + 1);
  g->gated = (flags & (SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_WAL)) != 0;
  const int rc = Under(v)->xOpen(Under(v), name, g->real, flags, outFlags);
  // The engine closes a file that has methods, even after a failed open.
  const sqlite3_io_methods* own = g->real->pMethods;
  g->base.pMethods = own ? &io[own->iVersion >= 3 ? 2 : own->iVersion >= 2 ? 1 : 0] : nullptr;
  return rc;
}
int Delete(sqlite3_vfs* v, const char* name, int syncDir) {
  return Under(v)->xDelete(Under(v), name, syncDir);
}
int Access(sqlite3_vfs* v, const char* name, int flags, int* out) {
  return Under(v)->xAccess(Under(v), name, flags, out);
}
int FullPathname(sqlite3_vfs* v, const char* name, int n, char* out) {
  return Under(v)->xFullPathname(Under(v), name, n, out);
}
void* DlOpen(sqlite3_vfs* v, const char* name) { return Under(v)->xDlOpen(Under(v), name); }
void DlError(sqlite3_vfs* v, int n, char* out) { Under(v)->xDlError(Under(v), n, out); }
void (*DlSym(sqlite3_vfs* v, void* lib, const char* symbol))(void) {
  return Under(v)->xDlSym(Under(v), lib, symbol);
}
void DlClose(sqlite3_vfs* v, void* lib) { Under(v)->xDlClose(Under(v), lib); }
int Randomness(sqlite3_vfs* v, int n, char* out) { return Under(v)->xRandomness(Under(v), n, out); }
int Sleep(sqlite3_vfs* v, int us) { return Under(v)->xSleep(Under(v), us); }
int CurrentTime(sqlite3_vfs* v, double* out) { return Under(v)->xCurrentTime(Under(v), out); }
int GetLastError(sqlite3_vfs* v, int n, char* out) {
  return Under(v)->xGetLastError(Under(v), n, out);
}
int CurrentTimeInt64(sqlite3_vfs* v, sqlite3_int64* out) {
  return Under(v)->xCurrentTimeInt64(Under(v), out);
}
int SetSystemCall(sqlite3_vfs* v, const char* name, sqlite3_syscall_ptr call) {
  return Under(v)->xSetSystemCall(Under(v), name, call);
}
sqlite3_syscall_ptr GetSystemCall(sqlite3_vfs* v, const char* name) {
  return Under(v)->xGetSystemCall(Under(v), name);
}
const char* NextSystemCall(sqlite3_vfs* v, const char* name) {
  return Under(v)->xNextSystemCall(Under(v), name);
}

bool Register() {
  sqlite3_vfs* under = sqlite3_vfs_find(nullptr);
  // The default file system of every build the server runs on is of version
  // 3; one of another version keeps the served file unwrapped.
  if (!under || under->iVersion != 3) return false;
  for (int v = 1; v <= 3; ++v) {
    io[v - 1] = sqlite3_io_methods{v,         Close,     Read,        Write,
                                   Truncate,  Sync,      FileSize,    Lock,
                                   Unlock,    CheckReservedLock,      FileControl,
                                   SectorSize, DeviceCharacteristics, ShmMap,
                                   ShmLock,   ShmBarrier, ShmUnmap,   Fetch,
                                   Unfetch};
  }
  gate = *under;
  gate.szOsFile = static_cast<int>(sizeof(GatedFile)) + under->szOsFile;
  gate.pNext = nullptr;
  gate.zName = kName;
  gate.pAppData = under;
  gate.xOpen = Open;
  gate.xDelete = Delete;
  gate.xAccess = Access;
  gate.xFullPathname = FullPathname;
  gate.xDlOpen = DlOpen;
  gate.xDlError = DlError;
  gate.xDlSym = DlSym;
  gate.xDlClose = DlClose;
  gate.xRandomness = Randomness;
  gate.xSleep = Sleep;
  gate.xCurrentTime = CurrentTime;
  gate.xGetLastError = GetLastError;
  gate.xCurrentTimeInt64 = CurrentTimeInt64;
  gate.xSetSystemCall = SetSystemCall;
  gate.xGetSystemCall = GetSystemCall;
  gate.xNextSystemCall = NextSystemCall;
  return sqlite3_vfs_register(&gate, 0) == SQLITE_OK;
}

}  // namespace

const char* CallsGateReads() {
  static const bool registered = Register();
  return registered ? kName : nullptr;
}
