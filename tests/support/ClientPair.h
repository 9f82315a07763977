// ClientPair: a real client record over one end of a connected socket pair,
// with a real served database and a real access-control store in a temporary
// directory of the test's own. The test plays the peer on the other end and
// drives the record as the server would, one VornctPoll at a time.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "Printable.h"
#include "TempDir.h"

struct sqlite3;
struct Vornct;
struct Vornsec;

struct ClientPairOptions {
  int outLimit = 1 << 20;
  int inLimit = 1 << 20;
  int maxRecords = 1000;
  int netLevel = 31;
  int id = 7;
  bool tcp = false;    // loopback TCP instead of a Unix socket pair
  int sendBuffer = 0;  // SO_SNDBUF of the record's socket when > 0 (the kernel may round it)
};

class ClientPair : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Replaces the client (and its connection) by a new one with these
  // settings; the databases stay as they are.
  void Open(const ClientPairOptions& options);
  void CloseClient();

  // --- the peer ---
  // Sends all bytes, waiting (bounded) while the socket is full.
  void Send(std::string_view bytes);
  // Sends what the socket takes now; returns the count.
  size_t SendSome(std::string_view bytes);
  // Reads until the bytes received end with the end line ":OK" term, or fails
  // the test after a bounded wait with what arrived. With pump, the record's
  // queue is sent on (TrySend) while the peer waits, as later polls would.
  std::string ReadReply(char term = '\r', bool pump = true);
  // Exactly n bytes (bounded wait; fails with what arrived), no pumping.
  std::string ReadExactly(size_t n);
  // Whatever has arrived, without waiting.
  std::string ReadAvailable();
  // Fills the record's sending path with filler bytes until its socket takes
  // nothing more, so the next send really is partial. Returns the filler
  // count; every reading verb drops the filler before it returns bytes.
  size_t FillPeer();
  // Reads and drops the outstanding filler (bounded wait).
  void DrainFiller();
  void ClosePeer();     // close: FIN after any bytes we sent
  void ShutdownPeer();  // shutdown(SHUT_WR): the peer still reads
  void ResetPeer();     // close with linger 0: RST (TCP only)

  // --- the server side ---
  int Poll();
  // Sends one request, expects VornctPoll to serve it, returns the reply.
  std::string Exchange(std::string_view request, char term = '\r');
  // USER and PASS in line mode; returns the level reported.
  int Login(const char* user, const char* pass);
  long Queued() const;

  // --- set-up of the databases, outside any client ---
  void Sql(const std::string& sql);                             // on the served database
  void AddUser(const char* name, const char* pass, int level);  // to the store
  // Row k of table vals(k INTEGER PRIMARY KEY, v) holds value (NULL when null).
  void PutValue(int k, const char* value, size_t len, bool blob = false);

  TempDir dir;  // holds the two database files
  sqlite3* db = nullptr;
  Vornsec* sec = nullptr;
  Vornct* client = nullptr;
  int peer = -1;
  int sock = -1;  // the record's descriptor, as handed to VornctInit
  size_t filler = 0;
};
