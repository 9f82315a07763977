// A TCP port held for a test: a socket bound to a port the kernel picked on
// every local address (0.0.0.0), as the server binds its own, and listening.
// While it is held, a server told to use the port fails to bind it; released,
// it is a port that was free a moment ago, for a program that cannot be
// told "--port 0".
#pragma once

#include <string>

class HeldPort {
 public:
  // backlog: the length of the accept queue; with 0 the kernel answers about
  // one connection attempt, and leaves later ones unanswered.
  explicit HeldPort(int backlog = 1);
  ~HeldPort() { Release(); }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;

  // False when no port could be bound; port() is then 0.
  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  std::string text() const { return std::to_string(port_); }
  // Closes the socket; port() keeps its number.
  void Release();

 private:
  int fd_ = -1;
  int port_ = 0;
};
