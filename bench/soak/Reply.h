// Reply framing and checking for the soak client: cuts one server reply off
// the front of a connection's received bytes and decides whether it is the
// reply its request asks for. Every check is strict, so a byte of another
// client's reply, a lost line or a reply out of order shows as a broken reply.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// One reply: its lines without their terminators (a framed field keeps its
// ":F<n> " prefix) and the number of bytes it took from the stream.
struct Reply {
  std::vector<std::string> lines;
  size_t bytes = 0;
};

enum class Cut { Whole, NeedMore, Broken };

// Cuts the first reply from in: lines ended by term, where a line that opens
// with ":F<digits> " carries exactly that many bytes before its term, and the
// line ":OK" closes the reply. NeedMore while the closing line has not
// arrived; Broken when a frame is not followed by term or the reply grows
// past maxBytes without closing.
Cut CutReply(const std::string& in, char term, size_t maxBytes, Reply* out);

// What a request's reply must look like.
struct Expect {
  enum Kind {
    Exact,    // lines must equal `lines`
    Insert,   // ":OK" alone (acknowledged) or one SQL error line and ":OK"
    Select,   // rows of (tag, k, v), at most `limit` of them, or an error
    OverMax,  // exactly `limit` rows of (tag, k, v), then the row-limit error
    Big,      // one row (tag, big) whose big value is bigLen 'x' bytes
    Garbage,  // ":OK" alone or SQL error lines and ":OK"
    Id,       // "", ":PPRAGMA ID <n>", ":OK"
    Exec,     // "", ":OK" or "", ":Err : PPRAGMA : EXEC Failed at <n>", ":OK"
  };
  Kind kind = Exact;
  char term = '\r';  // the terminator in force when the request is served
  bool human = false;
  std::vector<std::string> lines;
  std::string tag;
  std::string key;  // Insert: the key written
  int limit = 0;
  int bigLen = 0;
};

struct Verdict {
  bool ok = false;      // the reply has the form the request asks for
  bool failed = false;  // it carries an error line
  std::string error;    // the first error line, when failed
  int rows = 0;
  int id = -1;      // Id: the client number reported
  std::string why;  // what was wrong, when !ok
};

Verdict Check(const Expect& e, const Reply& r);
