// Types shared by the four server modules: permission bits and the log channel.
#pragma once

// A permission level is an int whose bits allow kinds of statement action.
// The effective level of a client is its user level AND its network level;
// level 0 allows nothing.
enum LevelBits {
  LevelRead = 1,  // reading a column, running a SELECT
  LevelUpdate = 2,
  LevelInsert = 4,
  LevelDelete = 8,
  LevelOther = 16,    // schema changes, pragmas, transactions, attach, writing Vorn_P, and
                      // everything LevelCompute allows
  LevelCompute = 32,  // function calls and recursive queries, nothing else
  LevelAll = 63,
  // Every right there is, LevelOther standing for LevelCompute: what creating
  // a trigger, setting a pragma or reading sqlite_stmt needs.
  LevelFull = LevelRead | LevelUpdate | LevelInsert | LevelDelete | LevelOther,
};

// The log callback: module text, message text, an int (the server always
// passes 0). It must return to its caller.
typedef void (*LogFn)(const char* module, const char* message, int value);

// Defined and set by the host program before VornstInit. The access-control
// store logs through it; the server logs through the callback given to
// VornstInit. The library declares it and never defines it.
extern LogFn Log;
