// Inside Vornct: what its files share and nothing outside the module uses.
#pragma once

#include <cstddef>

struct Vornct;

// Bytes asked of the socket per receive, and so the room the input buffer
// must be able to make before a read: while it cannot, the input can take no
// more.
enum { VORNCT_READ_STEP = 2048 };

// The reply of one request: the one way its bytes leave. Made by NewQuery for
// the length of the request, it is what the row callback, the row-limit and
// error lines, the end line and a command's reply all write to. Bytes are held
// and handed to VornctPut in pieces of up to kBytes, in the order they were
// written, so a point query leaves in one send with its end line and a long
// result in a few hundred sends instead of one per row; a piece larger than
// what is left follows the held bytes at once. Every byte still passes through
// VornctPut, so the queue's ordering rule holds unchanged.
// Borrows the client; while it lives the client's reply field points to it,
// and its destructor hands on what is held and clears that field.
class VornctReply {
 public:
  enum { kBytes = 16384 };

  explicit VornctReply(Vornct* c);
  ~VornctReply();
  VornctReply(const VornctReply&) = delete;
  VornctReply& operator=(const VornctReply&) = delete;

  // Adds n bytes to the reply.
  void Put(const char* bytes, size_t n);
  // Adds the text and the client's terminator.
  void Line(const char* text);
  // Hands the held bytes to VornctPut. Returns the result of the last
  // VornctPut this reply made (0 when it made none).
  int Flush();

 private:
  Vornct* c_;
  int result_ = 0;
  int used_ = 0;
  char bytes_[kBytes];
};
