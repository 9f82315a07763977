// soak: a bounded soak and abuse run against the real vornhold on loopback.
//
// It writes a served and an access-control database into a fresh temporary
// directory, starts the server binary on --port 0 and, for a fixed time, keeps
// N client connections busy from one non-blocking loop: workers with mixed
// SELECTs, INSERTs and commands (some pipelined, some in ETX mode, some in
// human layout), slow readers, clients that vanish in the middle of a reply,
// half-closed sockets, garbage, binary noise and over-long lines, floods of
// connections past the client limit, and a second SQLite connection that
// holds a write lock on the served file for a while, again and again.
// Then it stops the load and checks: every reply had the form its request
// asks for (so no reply was interleaved with another's), every acknowledged
// INSERT is in the file and no refused one is, the server's descriptors are
// back to where they started, it still answers, and it ends cleanly.
//
//   soak --server build/vornhold [--clients 200] [--seconds 60] ...
//
// Exit status 0 when every check passed, 1 when one failed, 2 on bad usage.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "Load.h"
#include "Proc.h"

namespace {

// One blocking exchange with a fresh connection: log in and count the rows.
bool StillAnswering(int port, long* count) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return false;
  }
  const std::string req = ":PPRAGMA USER soak\r:PPRAGMA PASS \rSELECT count(*) FROM t\r";
  send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string in;
  char buf[4096];
  const std::string want =
      "\r:PPRAGMA USER soak\r:OK\r\r:PPRAGMA USELEVEL 31\r:OK\r:H1:8 count(*)\r:R\r";
  auto whole = [&] {
    return in.size() > want.size() + 5 && in.compare(in.size() - 5, 5, "\r:OK\r") == 0;
  };
  // Bounded: the receive time-out is 10 s and at most 100 pieces are taken.
  for (int i = 0; i < 100 && !whole(); ++i) {
    ssize_t r = recv(fd, buf, sizeof buf, 0);
    if (r <= 0) break;
    in.append(buf, r);
  }
  close(fd);
  if (!whole() || in.compare(0, want.size(), want) != 0) {
    fprintf(stderr, "soak: the final check got: %s\n", in.substr(0, 200).c_str());
    return false;
  }
  *count = atol(in.c_str() + want.size());
  return true;
}

void Usage() {
  fprintf(stderr,
          "usage: soak --server PATH [--clients N] [--seconds S] [--max-clients N]\n"
          "            [--flood N] [--flood-every S] [--lock-every S] [--lock-ms MS]\n"
          "            [--in-limit B] [--out-limit B] [--max-records N] [--prefill N]\n"
          "            [--seed N] [--keep] [--server-arg WORD]...\n");
}

bool ParseArgs(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--keep") {
      o->keep = true;
      continue;
    }
    if (i + 1 >= argc) return false;
    std::string v = argv[++i];
    int n = atoi(v.c_str());
    if (a == "--server")
      o->server = v;
    else if (a == "--server-arg")
      o->serverArgs += " " + v;
    else if (a == "--clients")
      o->clients = n;
    else if (a == "--seconds")
      o->seconds = n;
    else if (a == "--max-clients")
      o->maxClients = n;
    else if (a == "--flood")
      o->flood = n;
    else if (a == "--flood-every")
      o->floodEvery = n;
    else if (a == "--lock-every")
      o->lockEvery = n;
    else if (a == "--lock-ms")
      o->lockMs = n;
    else if (a == "--in-limit")
      o->inLimit = n;
    else if (a == "--out-limit")
      o->outLimit = n;
    else if (a == "--max-records")
      o->maxRecords = n;
    else if (a == "--prefill")
      o->prefill = n;
    else if (a == "--seed")
      o->seed = static_cast<unsigned>(n);
    else
      return false;
  }
  if (o->maxClients < 0) o->maxClients = o->clients + 16;
  // Bounded by design: at most an hour and 10,000 clients, on loopback only.
  return !o->server.empty() && o->clients > 0 && o->clients <= 10000 && o->seconds > 0 &&
         o->seconds <= 3600 && o->floodEvery > 0 && o->prefill >= o->maxRecords + 2 &&
         o->inLimit >= 2048 + 24000;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ParseArgs(argc, argv, &o)) {
    Usage();
    return 2;
  }
  // Room for every client, the floods and the server's own files, in both
  // processes (the server inherits the limit).
  rlimit rl;
  getrlimit(RLIMIT_NOFILE, &rl);
  rlim_t want = static_cast<rlim_t>(o.clients + o.flood) * 2 + 256;
  if (rl.rlim_cur < want) {
    rl.rlim_cur = std::min(want, rl.rlim_max);
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  if (rl.rlim_cur < static_cast<rlim_t>(o.clients + o.flood) + 64) {
    fprintf(stderr, "soak: descriptor limit %lu is too small for %d clients\n",
            static_cast<unsigned long>(rl.rlim_cur), o.clients);
    return 2;
  }

  const char* tmp = getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/vornhold-soak.XXXXXX";
  if (!mkdtemp(dir.data())) {
    perror("soak: mkdtemp");
    return 1;
  }
  const std::string db = dir + "/served.db", acl = dir + "/acl.db", log = dir + "/server.log";
  if (!MakeDatabases(db, acl, o.prefill)) return 1;
  ServerProc server;
  std::string args =
      "--db " + db + " --acl " + acl + " --max-clients " + std::to_string(o.maxClients) +
      " --in-limit " + std::to_string(o.inLimit) + " --out-limit " + std::to_string(o.outLimit) +
      " --max-records " + std::to_string(o.maxRecords) + " --statement-timeout " +
      std::to_string(o.statementTimeoutMs) + " --login-timeout " + std::to_string(o.loginTimeout) +
      " --txn-idle-timeout " + std::to_string(o.txnIdleMs) + " --txn-max-ms " +
      std::to_string(o.txnMaxMs) + o.serverArgs;
  if (!StartServer(o.server, args, log, 15000, &server)) {
    fprintf(stderr, "soak: the server did not start; its log (%s):\n", log.c_str());
    std::string cmd = "tail -n 20 '" + log + "' >&2";
    if (system(cmd.c_str())) {
    }
    return 1;
  }
  usleep(200 * 1000);
  const long rssStart = ProcStatusKb(server.pid, "VmRSS");
  const int fdStart = ProcFdCount(server.pid);
  printf("soak: %d clients for %d s against %s (pid %d, port %d), client limit %d, seed %u\n",
         o.clients, o.seconds, o.server.c_str(), server.pid, server.port, o.maxClients, o.seed);
  fflush(stdout);

  LoadResult load;
  const double t0 = Now();
  RunLoad(o, server.port, db, server.pid, &load);
  const double loadSeconds = Now() - t0;
  const Stats& s = load.stats;

  // The server removes dead clients on its probe passes; give it a bounded
  // moment to close every descriptor the run opened.
  int fdEnd = ProcFdCount(server.pid);
  for (int i = 0; i < 200 && fdEnd > fdStart; ++i) {
    usleep(100 * 1000);
    fdEnd = ProcFdCount(server.pid);
  }
  long count = -1;
  const bool answering = StillAnswering(server.port, &count);
  usleep(300 * 1000);
  fdEnd = ProcFdCount(server.pid);
  const long rssEnd = ProcStatusKb(server.pid, "VmRSS");
  const long hwm = ProcStatusKb(server.pid, "VmHWM");

  std::unordered_set<std::string> keys;
  const bool readOk = ReadKeys(db, &keys);
  long lost = 0, phantom = 0;
  for (const std::string& k : load.acked) lost += !keys.count(k);
  for (const std::string& k : load.refused) phantom += keys.count(k);
  // Rows of transactions that were rolled back or abandoned by their owner.
  long unowned = 0;
  for (const std::string& k : keys) unowned += k.rfind("xr", 0) == 0;
  const std::string ended = StopServer(&server, 15000);
  const std::string sanitizer = ScanLog(log);

  printf("requests answered        %ld in %.1f s (%.0f/s)\n", s.answered, loadSeconds,
         s.answered / loadSeconds);
  printf(
      "  sent by workers        %ld SELECT, %ld INSERT, %ld 20 KB-class SELECT, %ld over the "
      "row limit, %ld commands\n",
      s.selects, s.inserts, s.bigs, s.overMax, s.commands);
  printf(
      "INSERTs acknowledged     %ld; refused with an error line %ld; lost %ld; refused but "
      "present %ld\n",
      s.acked, s.refused, lost, phantom);
  printf(
      "transactions             %ld steps; %ld committed; %ld owners left mid-transaction; rows "
      "of ended-uncommitted transactions in the file %ld\n",
      s.txnSteps, s.txnCommitted, s.txnAbandoned, unowned);
  printf("replies malformed        %ld (any byte out of place, another client's included)\n",
         s.malformed);
  printf(
      "replies never arriving   %ld; connections dropped while owed replies %ld; client "
      "numbers given twice %ld\n",
      s.unanswered, s.dropped, s.dupIds);
  printf(
      "connections              %ld opened; busy reply %ld; closed before a byte %ld; "
      "connect failed %ld\n",
      s.connects, s.busy, s.resetEarly, s.connectFail);
  printf("admission                longest wait from connect to the first reply byte %.1f s\n",
         s.admitWaitMax);
  printf("slow readers             %ld replies of 300 rows read 256 bytes at a time\n",
         s.slowReplies);
  printf("vanished mid-reply       %ld\n", s.vanished);
  printf("half-closed              %ld (every reply arrived %ld, cut off %ld)\n", s.halfClosed,
         s.halfFull, s.halfCut);
  printf("runaway queries          %ld, each interrupted at %d ms and answered whole\n",
         s.interrupted, o.statementTimeoutMs);
  printf("idle, never logging in   %ld closed by the %d s login timeout; %ld never closed\n",
         s.idleClosed, o.loginTimeout, s.idleStuck);
  printf(
      "determined clients       %ld costliest calls, each ended by an error line; %ld keep-alive "
      "owners: %ld rolled back idle (commands only), %ld at the %d ms transaction limit, %ld "
      "closed with the line lost to a reset\n",
      s.costlyCalls, s.keepAlives, s.keepAliveIdle, s.keepAliveAged, o.txnMaxMs, s.keepAliveCut);
  // What a worker may wait for: the owners ahead of it in line, each for at
  // most the transaction limit (every connection that opens transactions may
  // be one), another process's lock, and some slack for the queue of
  // everyone else.
  const double waitBound = (s.ownerSlots * o.txnMaxMs + o.lockMs) / 1000.0 + 5;
  printf("longest wait for a reply %.2f s (bound %.1f s)\n", s.replyWaitMax, waitBound);
  printf("garbage lines answered   %ld; binary bursts %ld; over-long lines %ld\n", s.garbage,
         s.binary, s.overLong);
  printf(
      "floods                   %ld connections (up to %ld others open, limit %d): busy reply "
      "%ld, admitted and answered %ld, closed before a byte %ld, never answered %ld\n",
      s.floodConns, s.openAtFlood, o.maxClients, s.floodBusy, s.floodAdmitted, s.floodReset,
      s.floodStuck);
  printf(
      "write lock on the db     %ld periods, %.1f s held by another process; requests "
      "answered \"database is locked\" %ld (%ld with no lock held or asked for); other SQL "
      "errors %ld\n",
      s.lockPeriods, s.lockHeld, s.lockErrors, s.strayLocked, s.otherErrors);
  for (const auto& [text, n] : s.errorTexts) printf("  %6ld x %s\n", n, text.c_str());
  printf("server resident memory   start %ld kB, end %ld kB, peak %ld kB\n", rssStart, rssEnd,
         std::max(hwm, load.peakRss));
  printf("server open descriptors  start %d, end %d, peak %d\n", fdStart, fdEnd, load.peakFds);
  printf("server still answering   %s (count(*) = %ld, rows in the file %zu)\n",
         answering ? "yes" : "NO", count, keys.size());
  printf("server end               %s\n", ended.c_str());

  std::vector<std::string> fails;
  if (s.malformed) fails.push_back("malformed replies");
  if (s.unanswered || s.floodStuck) fails.push_back("replies never arrived");
  if (s.dropped) fails.push_back("connections dropped while owed replies");
  if (s.dupIds) fails.push_back("client numbers given twice");
  if (s.halfCut) fails.push_back("half-closed peers cut off before their reply");
  if (s.idleStuck) fails.push_back("connections without a login kept");
  if (s.strayLocked) fails.push_back("\"database is locked\" with no lock held");
  if (!readOk) fails.push_back("served database unreadable");
  if (lost) fails.push_back("acknowledged INSERTs lost");
  if (phantom) fails.push_back("refused INSERTs present");
  if (unowned) fails.push_back("rows of uncommitted transactions present");
  if (fdEnd != fdStart) fails.push_back("descriptors not back to the start");
  if (!answering || count != static_cast<long>(keys.size()))
    fails.push_back("server not answering");
  if (ended != "exit status 0") fails.push_back("server did not end cleanly");
  if (!sanitizer.empty()) fails.push_back("server log reports:\n" + sanitizer);
  if (s.answered == 0) fails.push_back("nothing answered");
  if (s.replyWaitMax > waitBound) fails.push_back("a client waited beyond the bounds");
  if (s.keepAlives > 0 && s.keepAliveIdle + s.keepAliveAged + s.keepAliveCut == 0)
    fails.push_back("no keep-alive owner was ended by the server");
  for (const std::string& n : s.notes) printf("  note: %s\n", n.c_str());
  for (const std::string& p : s.problems) printf("  problem: %s\n", p.c_str());
  if (fails.empty()) {
    printf("RESULT PASS\n");
  } else {
    printf("RESULT FAIL:");
    for (const std::string& f : fails) printf(" [%s]", f.c_str());
    printf("\n");
  }
  if (!o.keep) {
    unlink(db.c_str());
    unlink(acl.c_str());
    unlink(log.c_str());
    std::string j = db + "-journal";
    unlink(j.c_str());
    rmdir(dir.c_str());
  } else {
    printf("kept %s\n", dir.c_str());
  }
  return fails.empty() ? 0 : 1;
}
