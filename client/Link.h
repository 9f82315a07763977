// The client's link to the Vornhold server: one TCP connection, the handshake
// that logs in, requests sent with a time budget and the reader that turns a
// reply into row and error callbacks. Links none of the server's code; the two
// meet only over the wire protocol.
#pragma once

#include <stdint.h>

#include "Net.h"

// Status codes of every link operation. An operation returns exactly one of
// them; codes are never combined. There is no code 9.
enum LinkStatus : int {
  kLinkOk = 0,
  kLinkNoMemory = 1,
  kLinkNoSocket = 2,       // LinkOpen: the socket cannot be created
  kLinkNoAddress = 3,      // LinkOpen: the host has no IPv4 address
  kLinkNoConnect = 4,      // LinkOpen: nothing accepted the connection
  kLinkHandshake = 5,      // LinkOpen: a handshake send or reply read failed
  kLinkTimeout = 6,        // the time budget ran out sending or reading
  kLinkServerError = 7,    // the reply held an ":Err" line; it was read to its end
  kLinkOutOfSequence = 8,  // header with the wrong index or inside a row; ":R" first
  kLinkHeaderLength = 10,  // a header announced a name length outside 1..2048
  // Only from the calls that never end the program (LinkConnect, LinkLogIn,
  // LinkReadReplyNoExit): a receive failed, the connection was reset.
  kLinkConnectionLost = 11,
  // Only from the readers that never end the program: the peer closed the
  // connection before the reply's end line.
  kLinkPeerClosed = 12,
  // Only from LinkLogIn: the peer answered in HTTP, so it is a web server.
  kLinkHttpPeer = 13,
  // Only from LinkLogIn: the server is at its client limit (the busy reply).
  kLinkBusy = 14,
};

struct LinkTls;
struct LinkTlsOptions;

// One connection to the server, made by LinkOpen and freed by LinkClose.
// Owns sock and tls (closed and freed by LinkClose). level and id only record what the server
// announced (":PPRAGMA USELEVEL %i", ":PPRAGMA ID %i"); nothing decides by them.
struct ServerLink {
  int level;       // 0 until announced
  NetSocket sock;  // 0 while the link holds none
  int timeout;     // milliseconds: the budget of each send and each reply read
  int id;          // 0 until announced
  LinkTls* tls;    // the TLS session over sock (LinkTls.h), or null: plain bytes
  // The typed layout (":PPRAGMA TYPED", README "Typed requests and replies"):
  // typed once its reply was read, with the longest framed request the server
  // takes; then, of the last reply read, its facts and its error line's
  // extended result code (0 without one).
  int typed;
  int maxRequest;
  long long changes;
  long long lastRowid;
  int inTransaction;
  int errorCode;
  // Only during a row callback of the typed layout: each value's storage
  // class ('i', 'r', 't', 'b'; 0 for NULL) and each column's declared type
  // (NUL-terminated, empty for none); null otherwise.
  const char* kinds;
  const char* const* decltypes;
};

// Called once per complete result row. arg is the caller's value, passed
// through. values[i] is column i's bytes, lengths[i] of them followed by a
// NUL, or null for a NULL (length 0); a framed value may hold any bytes,
// NUL bytes included, so its length, not strlen, tells where it ends. names
// are the columns' names in header order, each read by the length its header
// line announces (a name may hold CR, LF or ETX). All three arrays and the
// bytes belong to the reader and are valid only during the call. A reply of
// several statements brings each statement's rows under header lines of
// their own: every row of one result set gets the same names array, and the
// first row of the next set a different one (and columns of its own), so a
// callback tells where a result set begins by the names pointer changing.
// Returning 0 asks for no further row
// calls in this reply (the reply is still read to its end); anything else asks for more.
typedef int (*RowCallback)(intptr_t arg, int columns, const char* const* values,
                           const char* const* names, const int* lengths);

// Called once per error line, with the whole line as received (it begins
// with ":Err", without its separator), valid only during the call. The result
// is ignored.
typedef int (*ErrorCallback)(const char* line);

// Fills *address (family, port, IPv4 address) for host and the low 16 bits of
// port. A host that starts with four "%i" numbers joined by dots is taken as
// a×2^24 + b×2^16 + c×2^8 + d in 32-bit arithmetic (parts above 255 carry),
// with no lookup; "localhost" (in any case) is 127.0.0.1, also with no
// lookup; anything else is looked up as a name. Returns 0 when filled,
// 1 when the host has no IPv4 address (then *address is left as it was).
int LinkResolve(struct sockaddr_in* address, const char* host, int port);

// Makes a connected socket non-blocking with lingering off. Failures are
// ignored; the result is always 0.
int LinkSetSocketOptions(NetSocket sock);

// Sends bytes of text on the link within the link's time budget:
//   count 0: the text up to its NUL; count > 0: that many bytes;
//   count < 0: the text's NUL is overwritten with ETX (3) and the text with
//   that ETX is sent, so text must be writable and is no longer NUL-terminated
//   afterwards (the caller puts the NUL back at the old length to reuse it).
// A null text sends nothing. Returns kLinkOk when every byte was taken by the
// socket, kLinkTimeout when the budget ran out first; bytes already taken stay
// sent. A failing send is retried like a partial one until the budget is used,
// except over a TLS session that has failed for good, which can never carry
// another byte: then kLinkConnectionLost at once. The first attempt is made
// at once, also with a budget of 0 or less.
int LinkSend(ServerLink* link, char* text, int count);

// Closes the link's socket, if it holds one, and frees the record. Accepts null.
void LinkClose(ServerLink* link);

// Sets the budget of every later send and reply read on the link.
void LinkSetTimeout(ServerLink* link, int milliseconds);

// Makes a link to host:port, connects and logs in with user and password
// (sent whole, whatever their length), every send and reply read with its own
// budget of timeout milliseconds. Always writes *status: kLinkOk with the new
// link (the caller owns it; free with LinkClose), or 1 to 5 with null, having
// released everything it made. A log-in the server refuses is no failure: the
// link's level is then 0.
ServerLink* LinkOpen(const char* user, const char* password, const char* host, int port,
                     int timeout, int* status);

// LinkOpen over TLS when tls is not null (LinkStartTls, before any byte of the
// log-in): a handshake that fails gives kLinkHandshake, with its reason in
// error (errorSize bytes) when error is not null.
ServerLink* LinkOpenTls(const char* user, const char* password, const char* host, int port,
                        int timeout, const LinkTlsOptions* tls, char* error, int errorSize,
                        int* status);

// LinkOpenTls and then the request text (NUL-terminated; sent with an ETX
// after it, text itself unchanged) in one round trip: the handshake commands
// and the request go out together, and the replies are read in order, each
// with a budget of its own. The handshake replies are checked as LinkOpen
// checks them: when one fails, the result is null with *status
// kLinkHandshake (the request then went out too, but its reply is not read).
// Otherwise the link is returned (*status kLinkOk) and *queryStatus holds the
// request's status, as LinkQuery's: its rows and error lines reached the
// callbacks. A null text sends no request and leaves *queryStatus kLinkOk. A
// request sent behind a refused login runs at level 0, which refuses every
// action.
ServerLink* LinkOpenQuery(const char* user, const char* password, const char* host, int port,
                          int timeout, const LinkTlsOptions* tls, char* error, int errorSize,
                          const char* text, RowCallback rowCallback, intptr_t arg,
                          ErrorCallback errorCallback, int* status, int* queryStatus);

// LinkOpenQuery in the typed layout: the TYPED command goes with the log-in
// (its reply checked as theirs are), so the request's reply comes typed.
// *reading is set to the link as soon as it exists, so that the row callback
// can read each row's kinds and decltypes from it; it is stale when the
// result is null.
ServerLink* LinkOpenTypedQuery(const char* user, const char* password, const char* host, int port,
                               int timeout, const LinkTlsOptions* tls, char* error, int errorSize,
                               const char* text, RowCallback rowCallback, intptr_t arg,
                               ErrorCallback errorCallback, int* status, int* queryStatus,
                               ServerLink** reading);

// Sends text, a writable NUL-terminated request, followed by ETX in the place
// of its NUL (as LinkSend with a negative count), and reads the reply with
// LinkReadReply. Returns kLinkTimeout when the send ran out of time (nothing
// is read then), else the reader's result. Note the order: the row callback
// comes before its argument here, after it in LinkReadReply.
int LinkQuery(ServerLink* link, char* text, RowCallback rowCallback, intptr_t arg,
              ErrorCallback errorCallback);

// Reads one whole reply from the connected, non-blocking link, one line per
// cycle, calling rowCallback for each complete row and errorCallback for each
// ":Err" line (either may be null). Records announced levels and client ids
// in the link. Returns kLinkOk at ":OK", kLinkServerError at ":OK" after an
// error line, or kLinkNoMemory, kLinkTimeout, kLinkOutOfSequence,
// kLinkHeaderLength when that ends the reading. The budget is the link's
// timeout in elapsed milliseconds; while no complete line is waiting the
// reader waits for the socket, at most for what is left of it. A peer that
// closes without ":OK" ends in kLinkTimeout once the budget is used up.
// A framed value (":F" length " ") is exactly length bytes, whatever they
// are, then a separator; a length that is not decimal digits up to INT_MAX,
// or a frame not followed by a separator, is kLinkOutOfSequence. A frame
// longer than what arrives within the budget is kLinkTimeout.
// A row (with the header lines before the first row) of more than 64 MiB
// is kLinkOutOfSequence: the reader's buffer never grows past that.
// A receive error (a reset connection) does not return: the program ends
// with exit(0), keeping what it had written to standard output.
int LinkReadReply(ServerLink* link, intptr_t arg, RowCallback rowCallback,
                  ErrorCallback errorCallback);

// Reads count replies to requests that were sent together, in order, each
// as LinkReadReply reads one and with a budget of its own; bytes of a later
// reply that arrive with an earlier one are kept for it. Only the last
// reply's rows and error lines reach the callbacks. Stops at the first reply
// whose status is not kLinkOk and returns that status, with its index (from
// 0) in *which; otherwise returns kLinkOk with *which count - 1.
int LinkReadReplies(ServerLink* link, int count, intptr_t arg, RowCallback rowCallback,
                    ErrorCallback errorCallback, int* which);

// Called with every run of bytes the reader receives, before it reads them:
// the reply as it came off the wire. The bytes are valid only during the call.
typedef void (*ReceiveTap)(intptr_t arg, const char* bytes, int count);
// An error callback that gets the caller's arg as well, otherwise as
// ErrorCallback.
typedef void (*ErrorLineCallback)(intptr_t arg, const char* line);

// LinkReadReply for programs that go on after a connection fails: a receive
// error returns kLinkConnectionLost instead of ending the program, and a peer
// that closes before the end line returns kLinkPeerClosed as soon as the
// bytes it sent are read, instead of waiting out the budget. arg goes to all
// three callbacks; tap, when not null, sees every received byte. Otherwise
// the same reader with the same results.
int LinkReadReplyNoExit(ServerLink* link, intptr_t arg, RowCallback rowCallback,
                        ErrorLineCallback errorCallback, ReceiveTap tap);
// LinkReadReplies for such programs, with the same callbacks and tap.
int LinkReadRepliesNoExit(ServerLink* link, int count, intptr_t arg, RowCallback rowCallback,
                          ErrorLineCallback errorCallback, ReceiveTap tap, int* which);

// The two halves of LinkOpen for programs that need a connect time-out and
// may not end on a failed connection. LinkConnect makes a link to host:port
// within connectTimeout milliseconds (timeout is the link's budget for later
// sends and reads) and sets the socket options; it always writes *status:
// kLinkOk with the new link (free it with LinkClose), or kLinkNoMemory,
// kLinkNoSocket, kLinkNoAddress, kLinkNoConnect, or kLinkTimeout when the
// connection was neither made nor refused in time, with null. A TLS session
// (LinkStartTls in LinkTls.h) is set up between the two.
ServerLink* LinkConnect(const char* host, int port, int connectTimeout, int timeout, int* status);
// Runs the log-in exchanges (VER, ETX, USER, PASS, sent together and
// answered in order) on a fresh link from
// LinkConnect. Returns kLinkOk (the link's level is what the server granted,
// 0 for a refused log-in), kLinkConnectionLost (reset), kLinkPeerClosed (the
// peer closed without answering: a server that requires TLS does so),
// kLinkHttpPeer (the peer answered in HTTP), kLinkBusy (the busy reply),
// kLinkTimeout, or kLinkHandshake
// for any other failing step. The link is in ETX mode after kLinkOk.
int LinkLogIn(ServerLink* link, const char* user, const char* password);
