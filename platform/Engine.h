// How every SQLite handle the server opens is set up before its first
// statement: the engine's entry points that reach past SQL into the process
// or the file's structure are switched off.
#pragma once

struct sqlite3;

// On db: the two-argument fts3_tokenizer (which takes a code address) off,
// extension loading off (the C call and the SQL function), defensive mode on
// (no writable_schema, no journal_mode=OFF, no writing of schema_version, of
// a virtual table's shadow tables or of raw pages), and trusted_schema off
// (functions with side effects and virtual tables are not run from inside
// the schema: views, triggers, defaults, indexes). Returns 0, or -1 when the
// engine refused one of them (the handle must not be served then).
int EngineHarden(sqlite3* db);
