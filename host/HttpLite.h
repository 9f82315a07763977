// HttpLite: the smallest HTTP/1.0 responder that a monitoring system can
// scrape: GET requests, one per connection, answered from a callback and
// closed. It never blocks: every socket is non-blocking, and the caller's
// event loop tells it when one of them is ready (it asks the loop to watch
// them through an HttpWatcher). A request is read whole (its head, at most
// kHttpRequestBytes) before it is answered.
//
// No peer can hold the port so that a monitor's check goes unanswered: a
// connection whose request head has not arrived within kHttpHeadMs is
// closed, one not finished within kHttpDeadlineMs too; one peer address
// holds at most kHttpPerPeer connections and all peers kHttpConnections, and
// a connection over either cap takes the place of the oldest one that is
// still waiting for its request (of that peer, or of any), so that a fresh
// check is always taken. A connection is read as soon as it is accepted, so
// a check that came whole is answered before any later connection can take
// its place.
#pragma once

#include <string>

#include "Poller.h"

inline constexpr int kHttpRequestBytes = 4096;
inline constexpr int kHttpHeadMs = 1000;
inline constexpr int kHttpDeadlineMs = 5000;
inline constexpr int kHttpConnections = 32;
inline constexpr int kHttpPerPeer = 8;

// How the responder has its descriptors watched by the caller's loop. add
// and set return 0, or -1 when the loop cannot watch it (the connection is
// then closed). When a watched descriptor is ready the loop calls
// HttpOnReady with it.
struct HttpWatcher {
  int (*add)(void* arg, int fd, PollInterest interest);
  int (*set)(void* arg, int fd, PollInterest interest);
  void (*remove)(void* arg, int fd);
  void* arg;
};

// One answer: status code, content type and body.
struct HttpAnswer {
  int status = 200;
  std::string contentType = "text/plain; charset=utf-8";
  std::string body;
};

// Answers a GET of path (the query string cut off); a path it does not know
// gets status 404. Runs on the caller's thread, inside HttpOnReady.
using HttpRoute = void (*)(void* arg, const std::string& path, HttpAnswer* out);

// Reads "ADDRESS:PORT" (an IPv4 dotted quad, a port from 0 to 65535): 0 with
// the address in network byte order, or -1 with *error saying what is wrong.
int HttpParseAddress(const std::string& addressPort, unsigned* address, int* port,
                     std::string* error);

// Opens a non-blocking IPv4 listener on "ADDRESS:PORT" (dotted quad; port 0
// picks a free one). Returns the descriptor, with the bound port in *port, or
// -1 with *error saying why (a bad text, the port taken).
int HttpListen(const std::string& addressPort, int* port, std::string* error);

class HttpLite;

// A responder over the listening descriptor fd, which it owns from now on.
// Returns null (fd closed) when the watcher refuses the listener or memory
// runs out.
HttpLite* HttpMake(int fd, const HttpWatcher& watcher, HttpRoute route, void* routeArg);

// Stops watching and closes the listener and every connection. Accepts null.
void HttpDestroy(HttpLite* h);

// The loop reports that fd, one of the responder's, is ready (PollReport
// bits in what). Accepts, reads, answers or closes as fits.
void HttpOnReady(HttpLite* h, int fd, unsigned what);

// Closes every connection whose deadline has passed. nowMs is ClockNowMs(); call it at least every
// second or so.
void HttpTick(HttpLite* h, long long nowMs);
