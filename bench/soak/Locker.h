// The lock holder: another process that holds a write lock on the served file for a while,
// again and again: a reserved lock (writers refused) and an exclusive one
// (readers refused too) in turn. It reports through a pipe when it starts
// asking for the lock ('W'), holds it ('L') and lets it go ('U', or 'F' when
// it never got it), so that the soak can tell "database is locked" replies
// that a lock explains from ones that nothing explains.
#pragma once

#include <sys/types.h>

#include <string>

class Locker {
 public:
  // Forks the holder: every everyS seconds it asks for a lock on db and holds
  // it for holdMs, until seconds have passed. everyS <= 0 starts nothing.
  bool Start(const std::string& db, int everyS, int holdMs, int seconds);
  // Reads what the holder reported; now is the caller's clock (Now()).
  void Poll(double now);
  // Whether a lock (or the wait for one, which already keeps new readers
  // out) may explain a "database is locked" reply arriving now.
  bool Explains(double now) const { return asking_ || now - lastFree_ < 1.0; }
  // Ends the holder (its locks go with it) and waits for it.
  void Stop();

  long periods = 0;  // locks held
  double held = 0;   // seconds held in all

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  bool asking_ = false;
  double heldSince_ = 0, lastFree_ = -100;
};
