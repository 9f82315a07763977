// gateway/: vorngate, the CGI gateway, and only what is CGI: the entry
// routine and the original printers (this header), the request's decoding
// (Request.cpp), the mode table (Modes.h), the HTML pages (Table.cpp), JSON
// and CSV (Data.cpp) and the writers of each (Escape.h).
//
// vorngate's CGI front end: one web request per process. Takes user, pass,
// mode and query from QUERY_STRING or a posted form, runs the query through
// a link to the server and writes the result to standard output in the
// mode's form (Modes.h): an HTML fragment (mode 'h') or the server's machine
// format, each with a status trailer, or a table page, JSON or CSV.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Process-wide state shared by the entry routine and the row printers.
// RowsPrinted counts the rows printed for the query (0: the next row is the
// first). QueryText points into the entry routine's decoded copy of the query
// string; QueryLength is its length, taken before it is sent, so the printers
// can put back the NUL that sending replaced with ETX.
extern int RowsPrinted;
extern char* QueryText;
extern int QueryLength;

// Percent-decodes the first length bytes of text in place: "%XY" (one or two
// hexadecimal digits; the escape always spans three bytes) becomes that
// byte, '&' becomes a space, every other byte ('+' included) stays. Returns
// 0 with a NUL written after the decoded bytes, or -1 at a '%' not followed by
// a hexadecimal digit: then decoding stops there, the bytes decoded so far
// are followed by the rest of the block unchanged, and no NUL is added.
// Never reads or writes past the first length bytes, except the final NUL.
int UrlDecode(char* text, int length);

// A new heap block of size bytes (the caller frees it). When there is no
// memory, writes "\nMemory allocation error\n" to standard error and ends the
// program with status 1.
void* AllocOrExit(size_t size);

// Row callbacks (RowCallback) that print one row to standard output and
// return a nonzero count so that every row is delivered. They ignore arg
// and lengths.
// HTML: the heading "<p><H3>Result of query:</H3><p>QUERY<p><hr>" before the
// first row, then "NAME=VALUE<p>" per column and "<hr>"; a NULL prints as
// (null). The query, names and values are HTML-escaped (PutHtml), values by
// their length.
int PrintRowHtml(intptr_t arg, int columns, const char* const* values, const char* const* names,
                 const int* lengths);
// Machine format, raw: ":H%i:%i %s\r" per column and ":R\r\n" before the
// first row, then "VALUE\r" per column (its lengths[i] bytes, whatever they
// are), "!\r" for a NULL.
int PrintRowMachine(intptr_t arg, int columns, const char* const* values, const char* const* names,
                    const int* lengths);

// Error callbacks (ErrorCallback): print ":Err : LINE\r", the server's line
// raw (machine format) or HTML-escaped (HTML mode, where the server's message
// may quote the query text back).
int PrintServerError(const char* line);
int PrintServerErrorHtml(const char* line);

// The program: reads the request (CgiReadRequest) and the operator's
// settings VORNGATE_HOST and VORNGATE_PORT (default "localhost" and 3002),
// writes the CGI response to standard output (modes t, j and c with an HTTP
// status that fits the outcome, CgiHttpStatus in Modes.h). Returns the exit status: 0
// once the CGI header is out (the outcome is in the page), 1 for a start-up
// failure, which writes a message to standard error and nothing to standard
// output. When VORNGATE_TLS=1 and this build has no TLS, handOffTls (when not
// null) is called before anything is read, to run the request in a program
// that has; it returns only when that failed, with the exit status.
int VorngateMain(int (*handOffTls)(void));
