// Writers that put bytes on standard output in the form one kind of page
// needs, so that no byte of a value or query can change the page's structure:
// HTML text, a JSON string, a CSV field. Each takes the bytes with their
// count (values may hold NUL bytes) and writes through the C runtime's
// buffered output.
#pragma once

#include <stddef.h>

// HTML text: & < > " ' as character references; every control byte but TAB
// and LF (0x00-0x1F, 0x7F) as the visible symbol of the Unicode block
// "Control Pictures" for it (NUL as U+2400, CR as U+240D, DEL as U+2421),
// written as a character reference. Other bytes pass unchanged, so UTF-8
// text shows as it is (and the browser shows U+FFFD for a byte that is not
// UTF-8).
void PutHtml(const char* bytes, size_t count);
// The same for a NUL-terminated text.
void PutHtmlText(const char* text);

// The inside of a JSON string (without its quotes), always valid JSON and
// valid UTF-8: " and \ escaped, control bytes as \b \f \n \r \t or \u00XX,
// DEL as \u007f, well-formed UTF-8 sequences unchanged, and every byte that
// is not part of one (a BLOB's bytes, Latin-1 text) as \ufffd.
void PutJson(const char* bytes, size_t count);

// One CSV field in the RFC 4180 form (CsvRfc4180, Csv.h).
void PutCsv(const char* bytes, size_t count);
