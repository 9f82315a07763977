// Options: one table declares every option of a program once (its name, the
// kind of value with its range, the default, the help text and the field of
// the program's settings record it fills). The command line, the
// configuration file and the generated help text all read that table, so
// none can disagree with another: adding an option is one table entry plus
// the code that uses its field.
#pragma once

#include <cstdio>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

enum class OptionKind {
  kFlag,    // no value on the command line ("--name"; "--name=false" turns it off)
  kNumber,  // a whole number from low to high
  kText,    // any text: a path, an address
  kAction,  // command line only, no value; ends the parse where it stands (--help)
};

// One option's value after parsing: as given, else the table's default.
struct OptionValue {
  bool given = false;  // on the command line or in the configuration file
  int order = 0;       // when given: 1 for the first value set, 2 for the next...
  long number = 0;     // kNumber
  bool flag = false;   // kFlag, and kAction once met
  std::string text;    // as written (kText: the value itself)
};

// Writes value into its field of a program's settings record: 0, or -1 with
// *error saying what is wrong with a value whose form the table does not
// know ("--mode: ..."); the record may then be half-written.
using OptionStore = int (*)(void* settings, const OptionValue& value, std::string* error);

// The OptionStore of a plain field: Member is a pointer to a member of
// Settings (or of a base of it) of type bool (from a flag), std::string (the
// text) or an integer (the number). A field that takes a value in other units
// or of another form is written by a store of its own.
template <class Settings, auto Member>
int StoreField(void* settings, const OptionValue& value, std::string*) {
  auto& field = static_cast<Settings*>(settings)->*Member;
  using Field = std::remove_reference_t<decltype(field)>;
  if constexpr (std::is_same_v<Field, bool>) {
    field = value.flag;
  } else if constexpr (std::is_same_v<Field, std::string>) {
    field = value.text;
  } else {
    static_assert(std::is_integral_v<Field>, "a field of its own kind needs its own store");
    field = static_cast<Field>(value.number);
  }
  return 0;
}

// One option. Tables are static arrays of these, written with designated
// initializers so that every entry reads as its own declaration.
struct OptionSpec {
  const char* name;    // without "--"
  char shortName = 0;  // the "-x" alias, or 0
  OptionKind kind = OptionKind::kText;
  const char* valueName = nullptr;  // in help: "N", "PATH"; kNumber and kText only
  long low = 0;                     // kNumber only: inclusive bounds
  long high = 0;
  const char* defaultText = nullptr;  // in the value's own syntax; nullptr: none
  bool required = false;              // must be given
  bool commandLineOnly = false;       // refused in a configuration file (actions always are)
  const char* help = "";              // one phrase; help adds the range and default
  // Where the value goes (StoreOptions); null for an option read by name only
  // (an action, or one that the program reads with OptionValues::Has).
  OptionStore store = nullptr;
};

// The value of every option of one table after parsing: what was given,
// else the table's default. Borrows the table, which must outlive it.
// Asking for a name the table lacks, or with the wrong kind, aborts: that is
// a programming error, found by the first run of the program.
class OptionValues {
 public:
  explicit OptionValues(std::span<const OptionSpec> table);

  std::span<const OptionSpec> table() const { return table_; }
  bool Has(const char* name) const;  // given, not defaulted
  long Number(const char* name) const;
  int Int(const char* name) const;  // Number, for options whose bounds fit an int
  bool Flag(const char* name) const;
  const std::string& Text(const char* name) const;
  const OptionValue& Value(const OptionSpec& spec) const;

  // Checks text against spec's kind and range and stores it as given.
  // 0, or -1 with *error naming the option ("--port: expected ...").
  int Set(const OptionSpec& spec, const std::string& text, std::string* error);
  // The same check without storing anything.
  int Check(const OptionSpec& spec, const std::string& text, std::string* error) const;

 private:
  const OptionValue& Get(const char* name, OptionKind kind) const;
  static int Parse(const OptionSpec& spec, const std::string& text, OptionValue* v,
                   std::string* error);

  std::span<const OptionSpec> table_;
  std::vector<OptionValue> values_;  // one per table entry, same order
  int given_ = 0;                    // values set so far
};

// Hands every value that was given or has a default to its entry's store:
// the defaults first, in table order, then the given ones in the order they
// were given, so that of two options writing one field ("--header",
// "--no-header") the later one wins. Fields of options neither given nor
// defaulted keep their own value. 0, or -1 with the first store's *error.
int StoreOptions(const OptionValues& values, void* settings, std::string* error);

// The entry for name in table ("port", not "--port"), or nullptr.
const OptionSpec* FindOption(std::span<const OptionSpec> table, const std::string& name);

// Parses argv[1..argc-1]: "--name VALUE", "--name=VALUE", "-x VALUE" or
// "-xVALUE" for a short alias, "--name" for a flag. A later occurrence
// replaces an earlier one; "--" ends the options. Names match whole, never by
// prefix. Every other argument is an operand ("-" alone, a negative number,
// "-abc" whose first letter is no alias that takes a value): kept in order in
// *operands, or refused when operands is null.
// Returns 0 when parsed; 1 when an action option was met (*action points at
// its table entry; what follows it is not read); -1 on bad input, with
// *error saying what (without the program's name).
int ParseCommandLine(int argc, char** argv, OptionValues* values, const OptionSpec** action,
                     std::string* error, std::vector<std::string>* operands = nullptr);

// Reads a configuration file for every option not already given: one
// "key = value" per line, the key an option's name without "--"; blank lines
// and lines whose first non-blank is "#" are skipped, and a "#" after a blank
// starts a comment. A flag takes true/false, yes/no, on/off or 1/0. Values
// given before (the command line) stay, though the file's are checked all
// the same, so a broken file never starts a server. 0, or -1 with *error naming the file
// and line ("vornhold.conf:3: unknown key 'prot'"): an unknown or
// command-line-only key, a line without "=", a bad value, a key set twice.
int ReadConfigFile(const std::string& path, OptionValues* values, std::string* error);

// 0 when every required option has a value, else -1 with *error naming the
// first that has none.
int CheckRequired(const OptionValues& values, std::string* error);

// Writes the "Options:" block of a help text: one entry per option, wrapped
// to 79 columns, each help phrase followed by its range and default.
void PrintOptionHelp(FILE* out, std::span<const OptionSpec> table);

struct ExampleValue {
  const char* name;
  const char* value;
};

// A configuration file that documents every key the file may hold: intro
// (already "# "-commented lines) first, then for each such option its help
// phrase with range and default, and a line that sets it. The line is active
// for a required option (with its value from examples) and commented out for
// the others (with the example value, else the default).
std::string ConfigFileExample(std::span<const OptionSpec> table, const std::string& intro,
                              std::span<const ExampleValue> examples);
