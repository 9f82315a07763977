#include "VornstTurn.h"

#include <sqlite3.h>

#include <cstdio>

#include "Files.h"
#include "Vornct.h"
#include "Vornst.h"
#include "VornstReady.h"
#include "VornstStats.h"
#include "VornctKeptRead.h"

namespace {

void LogLine(const Vornst* server, const char* message) {
  if (server->logFn) server->logFn("Vornst", message, 0);
}

// Lists every client that holds a request for the next serve pass: those held
// by the transaction that just ended, or behind a client whose turn has come,
// are among them (the next pass serves whoever may go and holds the rest).
void WakeHeld(Vornst* server) {
  server->turn.anyHeld = 0;
  for (ClientNode* n = server->clients; n; n = n->next) {
    if (VornctHasRequest(n->client)) ReadyListServe(server->ready, n->client);
  }
}

void Close(Vornst* server, Vornct* owner, const char* why, const char* line, VornstCounter stat) {
  TurnRollBack(server, why);
  char text[160];
  snprintf(text, sizeof text, "Closing connection from %s: %s, rolled back", owner->peer, why);
  LogLine(server, text);
  VornstCount(server->stats, stat);
  VornctCloseWith(owner, line);
}

}  // namespace

int TurnMayRun(const VornstTurn* t, const Vornct* c) {
  if (!t || t->owner == c) return 1;
  if (t->owner) return 0;
  // A client that waited longer and can take its turn goes first. One whose
  // previous reply is still queued cannot until the peer takes it, and lets
  // those behind it go: a slow reader must not hold up the line.
  for (const Vornct* w = t->firstWaiting; w && w != c; w = w->waitNext) {
    if (VornctCanTakeTurn(w)) return 0;
  }
  return 1;
}

void TurnJoin(VornstTurn* t, Vornct* c) {
  if (!t || c->waiting) return;
  if (t->lastWaiting) {
    t->lastWaiting->waitNext = c;
  } else {
    t->firstWaiting = c;
  }
  t->lastWaiting = c;
  c->waiting = 1;
}

void TurnLeave(VornstTurn* t, Vornct* c) {
  if (!t || !c->waiting) return;
  Vornct* before = nullptr;
  for (Vornct* w = t->firstWaiting; w && w != c; w = w->waitNext) before = w;
  if (before) {
    before->waitNext = c->waitNext;
  } else {
    t->firstWaiting = c->waitNext;
  }
  if (t->lastWaiting == c) t->lastWaiting = before;
  c->waiting = 0;
  c->waitNext = nullptr;
}

void TurnAfterRequest(Vornst* server, Vornct* c) {
  if (!server->db) return;
  VornstTurn* t = &server->turn;
  const long long now = ClockNowMs();
  if (!sqlite3_get_autocommit(server->db)) {
    // Other clients' SQL waits while the owner is set, so a transaction
    // without an owner was opened by c. A request of another client that got
    // through (an in-band command) changes nothing.
    // A transaction that began behind one the request ended is a new one:
    // its time limit counts from now.
    if (!t->owner || (t->owner == c && c->txnEnded)) {
      t->owner = c;
      t->ownerSinceMs = now;
      t->ownerLastMs = now;
    }
    // Only SQL keeps a transaction alive: a client that sends nothing but
    // VER now and then is as idle as one that sends nothing.
    if (t->owner == c && c->ranSql) t->ownerLastMs = now;
  } else if (t->owner) {
    t->owner = nullptr;
    WakeHeld(server);
  }
  TurnWakeHeld(server);
}

void TurnClientLeaves(Vornst* server, Vornct* c) {
  TurnLeave(&server->turn, c);
  if (c->lockHeld) {
    c->lockHeld = 0;
    --server->turn.lockHeld;
  }
  TurnWakeHeld(server);
  if (server->db && server->turn.owner == c) {
    TurnRollBack(server, "its connection ended");
    VornstCount(server->stats, StatRolledBackOwnerLeft);
  }
}

void TurnWakeHeld(Vornst* server) {
  if (server->ready && !server->turn.owner && server->turn.anyHeld) WakeHeld(server);
}

Vornct* TurnEndOverdue(Vornst* server, long long now) {
  Vornct* owner = server->turn.owner;
  if (!owner || owner->closing) return nullptr;
  const VornstTurn& t = server->turn;
  if (server->txnIdleTimeoutMs > 0 && now - t.ownerLastMs >= server->txnIdleTimeoutMs) {
    Close(server, owner, "transaction idle timeout", ":Err : transaction idle timeout, rolled back",
          StatRolledBackIdle);
    return owner;
  }
  if (server->txnMaxMs > 0 && now - t.ownerSinceMs >= server->txnMaxMs) {
    Close(server, owner, "transaction time limit", ":Err : transaction time limit, rolled back",
          StatRolledBackAge);
    return owner;
  }
  return nullptr;
}

int TurnRetryLocked(Vornst* server, long long now) {
  if (server->turn.lockHeld <= 0) return -1;
  int next = TURN_LOCK_RETRY_MS;
  for (ClientNode* n = server->clients; n; n = n->next) {
    Vornct* c = n->client;
    if (!c->lockHeld) continue;
    const long long due = c->lockTryMs + TURN_LOCK_RETRY_MS;
    if (due <= now) {
      ReadyListServe(server->ready, c);
    } else if (due - now < next) {
      next = static_cast<int>(due - now);
    }
  }
  return next;
}

void TurnRollBack(Vornst* server, const char* why) {
  Vornct* owner = server->turn.owner;
  if (!owner || !server->db) return;
  char* message = nullptr;
  VornctKeptReadLetGo(&server->share);
  // No client's rights are in force between requests: the rollback needs none.
  const int rc = sqlite3_exec(server->db, "ROLLBACK", nullptr, nullptr, &message);
  char line[256];
  if (rc == SQLITE_OK || sqlite3_get_autocommit(server->db)) {
    snprintf(line, sizeof line, "Rolled back the transaction of client %i from %s: %s", owner->id,
             owner->peer, why);
  } else {
    snprintf(line, sizeof line, "Rollback of the transaction of client %i from %s failed: %s",
             owner->id, owner->peer, message ? message : sqlite3_errstr(rc));
  }
  sqlite3_free(message);
  LogLine(server, line);
  server->turn.owner = nullptr;
  if (server->ready) WakeHeld(server);
}
