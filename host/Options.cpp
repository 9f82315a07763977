/*
 * Turns command-line arguments and a "key = value" file into typed settings, both driven by one
 * table of OptionSpec, which also yields the help text and a sample file. OptionValues starts from
 * the table's defaults; ParseCommandLine and then ReadConfigFile write into it through Set, after
 * which CheckRequired and StoreOptions read it. The command line must come first, because the file
 * leaves alone what is already given. values_ runs parallel to the table. User mistakes come back
 * as -1 with *error; mistakes in the table or its use abort.
 */
#include "Options.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>

#include "RegularFile.h"

namespace {

constexpr size_t kHelpColumn = 23;  // where help phrases start
constexpr size_t kHelpWidth = 79;

[[noreturn]] void ProgrammingError(const char* what, const char* name) {
  fprintf(stderr, "option table: %s '%s'\n", what, name ? name : "");
  abort();
}

// The words a flag's value may be, in either case.
int ParseFlag(const std::string& text, bool* flag) {
  static const char* const kTrue[] = {"true", "yes", "on", "1"};
  static const char* const kFalse[] = {"false", "no", "off", "0"};
  for (const char* t : kTrue) {
    if (strcasecmp(text.c_str(), t) == 0) return *flag = true, 0;
  }
  for (const char* f : kFalse) {
    if (strcasecmp(text.c_str(), f) == 0) return *flag = false, 0;
  }
  return -1;
}

// strtol tells of overflow through errno, so that is cleared first. The tests on end refuse empty
// text and trailing characters ("12x"), and *number is written on success only.
int ParseNumber(const OptionSpec& spec, const std::string& text, long* number) {
  errno = 0;
  char* end = nullptr;
  long value = strtol(text.c_str(), &end, 10);
  if (errno != 0 || end == text.c_str() || *end != '\0' || value < spec.low || value > spec.high) {
    return -1;
  }
  *number = value;
  return 0;
}

// "0 to 65535", "at least 2048", or "" when the bounds say nothing a reader
// needs (the whole int range, or 0 up to the int limit).
std::string RangeText(const OptionSpec& spec) {
  bool openTop = spec.high == INT_MAX || spec.high == LONG_MAX;
  bool openBottom = spec.low == INT_MIN || spec.low == LONG_MIN;
  if (openTop && (openBottom || spec.low == 0)) return "";
  if (openTop) return "at least " + std::to_string(spec.low);
  return std::to_string(spec.low) + " to " + std::to_string(spec.high);
}

// What help adds after an option's phrase: "(0 to 65535; default 3002)".
std::string HelpSuffix(const OptionSpec& spec) {
  std::string range = spec.kind == OptionKind::kNumber ? RangeText(spec) : "";
  std::string tail;
  if (spec.required) {
    tail = "required";
  } else if (spec.defaultText && spec.kind != OptionKind::kFlag) {
    tail = std::string("default ") + spec.defaultText;
  } else if (spec.kind == OptionKind::kFlag && spec.defaultText) {
    bool on = false;
    if (ParseFlag(spec.defaultText, &on) == 0 && on) tail = "default on";
  }
  if (!range.empty() && !tail.empty()) return "(" + range + "; " + tail + ")";
  if (!range.empty() || !tail.empty()) return "(" + range + tail + ")";
  return "";
}

std::string Dashed(const std::string& name) { return "--" + name; }

// Appends text to out as words wrapped at kHelpWidth; every line starts with
// lead, the first with first (padded to lead's width, or on a line of its own
// when it is as wide).
void AppendWrapped(std::string* out, const std::string& first, const std::string& lead,
                   const std::string& text) {
  std::string line = first;
  // first shares its line with the text only if a blank is left before lead's column: with a lead
  // of 23, a head of 22 characters stays and one of 23 gets its own line. The test against lead
  // lets "# " serve as both.
  if (line.size() + 1 > lead.size() && line != lead) {
    *out += line + "\n";
    line.clear();
  }
  if (line.size() < lead.size()) line += lead.substr(line.size());
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find(' ', pos);
    if (end == std::string::npos) end = text.size();
    std::string word = text.substr(pos, end - pos);
    pos = end + 1;
    if (word.empty()) continue;
    // The first word of a line is not wrapped, so a word longer than kHelpWidth stands uncut on a
    // line of its own.
    if (line.size() > lead.size() && line.size() + 1 + word.size() > kHelpWidth) {
      *out += line + "\n";
      line = lead;
    }
    if (line.size() > lead.size()) line += ' ';
    line += word;
  }
  *out += line + "\n";
}

std::string PhraseWithSuffix(const OptionSpec& spec) {
  std::string suffix = HelpSuffix(spec);
  return suffix.empty() ? spec.help : std::string(spec.help) + " " + suffix;
}

// Shared by ReadConfigFile and ConfigFileExample, so that the sample does not offer a key the
// reader would refuse.
bool AllowedInFile(const OptionSpec& spec) {
  return spec.kind != OptionKind::kAction && !spec.commandLineOnly;
}

const char* const kBlanks = " \t\r\n\f\v";

std::string Trimmed(const std::string& text) {
  size_t start = text.find_first_not_of(kBlanks);
  if (start == std::string::npos) return "";
  size_t end = text.find_last_not_of(kBlanks);
  return text.substr(start, end - start + 1);
}

// The line without its comment: from a "#" that starts it or follows a blank.
std::string WithoutComment(const std::string& line) {
  for (size_t i = 0; i < line.size(); ++i) {
    // "a#b" therefore keeps its "#", while "a #b" is cut to "a ". A value in the file cannot hold
    // a "#" after a blank.
    if (line[i] == '#' && (i == 0 || strchr(kBlanks, line[i - 1]))) return line.substr(0, i);
  }
  return line;
}

}  // namespace

const OptionSpec* FindOption(std::span<const OptionSpec> table, const std::string& name) {
  for (const OptionSpec& spec : table) {
    if (name == spec.name) return &spec;
  }
  return nullptr;
}

// Defaults go through the same parsers as user input, so one outside its own bounds aborts here.
// given stays false and order 0, which is how Has and StoreOptions tell a default from a value
// that was set.
OptionValues::OptionValues(std::span<const OptionSpec> table)
    : table_(table), values_(table.size()) {
  for (size_t i = 0; i < table.size(); ++i) {
    const OptionSpec& spec = table[i];
    OptionValue& v = values_[i];
    if (!spec.defaultText) continue;
    v.text = spec.defaultText;
    bool ok = spec.kind == OptionKind::kText ||
              (spec.kind == OptionKind::kNumber && ParseNumber(spec, v.text, &v.number) == 0) ||
              (spec.kind == OptionKind::kFlag && ParseFlag(v.text, &v.flag) == 0);
    if (!ok) ProgrammingError("bad default for", spec.name);
  }
}

// Marks the value as given before checking it, so *v is half filled after a failure; Set and Check
// both parse into a local and drop it then.
int OptionValues::Parse(const OptionSpec& spec, const std::string& text, OptionValue* v,
                        std::string* error) {
  v->given = true;
  v->text = text;
  switch (spec.kind) {
    case OptionKind::kNumber:
      if (ParseNumber(spec, text, &v->number) != 0) {
        *error = Dashed(spec.name) + ": expected a whole number from " + std::to_string(spec.low) +
                 " to " + std::to_string(spec.high) + ", got '" + text + "'";
        return -1;
      }
      break;
    case OptionKind::kFlag:
      if (ParseFlag(text, &v->flag) != 0) {
        *error = Dashed(spec.name) + ": expected true or false, got '" + text + "'";
        return -1;
      }
      break;
    case OptionKind::kAction:
      v->flag = true;
      break;
    case OptionKind::kText:
      break;
  }
  return 0;
}

int OptionValues::Set(const OptionSpec& spec, const std::string& text, std::string* error) {
  // The index comes from spec's address, so spec must be an element of this table and not a copy.
  // A negative difference becomes a huge size_t, which lets one comparison cover both ends.
  size_t index = static_cast<size_t>(&spec - table_.data());
  if (index >= table_.size()) ProgrammingError("not in this table:", spec.name);
  OptionValue v;
  if (Parse(spec, text, &v, error) != 0) return -1;
  // Reached only after a successful parse, so a bad value leaves the old one in place. Setting an
  // option again replaces its value and moves it to the end of the order.
  v.order = ++given_;
  values_[index] = std::move(v);
  return 0;
}

int OptionValues::Check(const OptionSpec& spec, const std::string& text, std::string* error) const {
  OptionValue v;
  return Parse(spec, text, &v, error);
}

const OptionValue& OptionValues::Get(const char* name, OptionKind kind) const {
  const OptionSpec* spec = FindOption(table_, name);
  if (!spec) ProgrammingError("no option", name);
  if (spec->kind != kind) ProgrammingError("asked with the wrong kind:", name);
  return values_[static_cast<size_t>(spec - table_.data())];
}

const OptionValue& OptionValues::Value(const OptionSpec& spec) const {
  size_t index = static_cast<size_t>(&spec - table_.data());
  if (index >= table_.size()) ProgrammingError("not in this table:", spec.name);
  return values_[index];
}

int StoreOptions(const OptionValues& values, void* settings, std::string* error) {
  // The order of the store calls matters where two options write the same setting: the later one
  // wins. With --b and then --a on the command line their orders are 1 and 2, so b is stored
  // before a. The sort is stable, which keeps defaults in table order.
  std::vector<const OptionSpec*> order;
  for (const OptionSpec& spec : values.table()) {
    const OptionValue& v = values.Value(spec);
    if (spec.store && (v.given || spec.defaultText)) order.push_back(&spec);
  }
  // A default's order is 0: before everything given.
  std::stable_sort(order.begin(), order.end(), [&](const OptionSpec* a, const OptionSpec* b) {
    return values.Value(*a).order < values.Value(*b).order;
  });
  for (const OptionSpec* spec : order) {
    if (spec->store(settings, values.Value(*spec), error) != 0) return -1;
  }
  return 0;
}

bool OptionValues::Has(const char* name) const {
  const OptionSpec* spec = FindOption(table_, name);
  if (!spec) ProgrammingError("no option", name);
  return values_[static_cast<size_t>(spec - table_.data())].given;
}

long OptionValues::Number(const char* name) const { return Get(name, OptionKind::kNumber).number; }

int OptionValues::Int(const char* name) const {
  const OptionSpec* spec = FindOption(table_, name);
  // Tests the option's bounds and not its value, so an option too wide for an int aborts at the
  // first call, not on the day a large value comes in.
  if (spec && (spec->low < INT_MIN || spec->high > INT_MAX)) {
    ProgrammingError("bounds do not fit an int:", name);
  }
  return static_cast<int>(Number(name));
}

bool OptionValues::Flag(const char* name) const { return Get(name, OptionKind::kFlag).flag; }

const std::string& OptionValues::Text(const char* name) const {
  return Get(name, OptionKind::kText).text;
}

// Returns 1 as soon as an action option is met, with the arguments after it unread, 0 when all
// were taken, and -1 on a mistake.
int ParseCommandLine(int argc, char** argv, OptionValues* values, const OptionSpec** action,
                     std::string* error, std::vector<std::string>* operands) {
  std::span<const OptionSpec> table = values->table();
  *action = nullptr;
  std::string stray;  // the first argument that is no option, reported once all are read
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--") {
      // After "--" the rest are operands, even those that start with a dash.
      for (int j = i + 1; operands && j < argc; ++j) operands->push_back(argv[j]);
      if (!operands && i + 1 < argc && stray.empty()) stray = argv[i + 1];
      break;
    }
    const OptionSpec* spec = nullptr;
    std::string value;
    bool hasValue = false;
    bool isOperand = false;
    if (arg.size() > 2 && arg.compare(0, 2, "--") == 0) {
      size_t eq = arg.find('=');
      // For "--port=5" eq is 6, and substr(2, 4) gives "port"; without "=" the npos length takes
      // the rest.
      spec = FindOption(table, arg.substr(2, eq == std::string::npos ? eq : eq - 2));
      if (eq != std::string::npos) {
        value = arg.substr(eq + 1);
        hasValue = true;
        arg.resize(eq);
      }
    } else if (arg.size() >= 2 && arg[0] == '-' && arg[1] != '-') {
      for (const OptionSpec& s : table) {
        if (s.shortName == arg[1]) spec = &s;
      }
      // Decides how text joined to a letter is read. Only number and text options take it as their
      // value, so "-bob" is an operand even if b is a flag. "-1" is one when no option has that
      // alias, while a lone unknown letter such as "-x" is refused below.
      const bool takesValue =
          spec && (spec->kind == OptionKind::kNumber || spec->kind == OptionKind::kText);
      if (arg.size() > 2 && takesValue) {  // "-p5": the value joined to its alias
        value = arg.substr(2);
        hasValue = true;
        arg.resize(2);
      } else if (arg.size() > 2 || (!spec && isdigit(static_cast<unsigned char>(arg[1])))) {
        spec = nullptr;  // "-bob", or a negative number such as "-1"
        isOperand = true;
      }
    } else {
      isOperand = true;
    }
    if (isOperand) {
      if (operands) {
        operands->push_back(arg);
      } else if (stray.empty()) {
        // Only noted here, so that an action or a wrong option later on the line still comes
        // first.
        stray = arg;
      }
      continue;
    }
    if (!spec) {
      *error = "unknown option '" + arg + "'";
      return -1;
    }
    if (spec->kind == OptionKind::kAction || spec->kind == OptionKind::kFlag) {
      if (spec->kind == OptionKind::kAction && hasValue) {
        *error = arg + " takes no value";
        return -1;
      }
      // A flag takes a value only through "=": in "--name no" the "no" is a separate argument.
      if (values->Set(*spec, hasValue ? value : "true", error) != 0) return -1;
      if (spec->kind == OptionKind::kAction) {
        *action = spec;
        return 1;
      }
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= argc) {
        *error = arg + " needs a value";
        return -1;
      }
      // Takes the next argument whatever it looks like, so a value may start with a dash, as in
      // "--offset -5".
      value = argv[++i];
    }
    if (values->Set(*spec, value, error) != 0) return -1;
  }
  if (!stray.empty()) {
    *error = "unexpected argument '" + stray + "'";
    return -1;
  }
  return 0;
}

// Belongs after the configuration file is read, since a required value may come from there. A
// default does not count as given.
int CheckRequired(const OptionValues& values, std::string* error) {
  for (const OptionSpec& spec : values.table()) {
    if (spec.required && !values.Has(spec.name)) {
      *error = Dashed(spec.name) + (spec.valueName ? std::string(" ") + spec.valueName : "") +
               " is required";
      return -1;
    }
  }
  return 0;
}

void PrintOptionHelp(FILE* out, std::span<const OptionSpec> table) {
  std::string text = "Options:\n";
  for (const OptionSpec& spec : table) {
    std::string head = "  ";
    if (spec.shortName) head += std::string("-") + spec.shortName + ", ";
    head += Dashed(spec.name);
    if (spec.valueName) head += std::string(" ") + spec.valueName;
    AppendWrapped(&text, head, std::string(kHelpColumn, ' '), PhraseWithSuffix(spec));
  }
  fputs(text.c_str(), out);
}

namespace {

// A configuration file is a page of settings: these bound what reading one
// may cost, whatever the path names.
constexpr size_t kMostConfigBytes = 1 << 20;
constexpr size_t kMostConfigLineBytes = 4096;

// The whole of a regular file of at most kMostConfigBytes; a FIFO, a device
// (/dev/zero) or a directory is refused before a byte is read.
int ReadRegularFile(const std::string& path, std::string* text, std::string* error) {
  const std::string head = "cannot read configuration file '" + path + "': ";
  const char* why = nullptr;
  // A result of -2 means the file was refused, with the reason in why; for other failures the text
  // comes from errno.
  const int fd = FileOpenRegular(path.c_str(), kMostConfigBytes, &why);
  if (fd < 0) {
    *error = head + (fd == -2 ? std::string(why) + " (a regular file of at most 1 MiB is expected)"
                              : std::string(strerror(errno)));
    return -1;
  }
  char buf[65536];
  ssize_t n;
  // The size is checked again while reading, since a file can grow after it was opened. text
  // passes the cap by at most one buffer, and that excess is what triggers the refusal below.
  while ((n = read(fd, buf, sizeof buf)) > 0 && text->size() <= kMostConfigBytes) {
    text->append(buf, static_cast<size_t>(n));
  }
  const int readErrno = errno;
  close(fd);
  if (n < 0) {
    *error = head + strerror(readErrno);
    return -1;
  }
  if (text->size() > kMostConfigBytes) {
    *error = head + "is too large (a regular file of at most 1 MiB is expected)";
    return -1;
  }
  return 0;
}

}  // namespace

int ReadConfigFile(const std::string& path, OptionValues* values, std::string* error) {
  std::string text;
  if (ReadRegularFile(path, &text, error) != 0) return -1;
  std::map<std::string, int> seenOn;  // key -> the line that set it
  std::string raw;
  size_t at = 0;
  for (int lineNo = 1; at < text.size(); ++lineNo) {
    // On a last line without a line break find gives npos, and min turns it into the end of text.
    // The offset then lands one past the end, and the loop stops.
    const size_t end = std::min(text.find('\n', at), text.size());
    raw.assign(text, at, end - at);
    at = end + 1;
    std::string where = path + ":" + std::to_string(lineNo) + ": ";
    if (raw.size() > kMostConfigLineBytes) {
      *error = where + "line longer than " + std::to_string(kMostConfigLineBytes) + " bytes";
      return -1;
    }
    std::string line = Trimmed(WithoutComment(raw));
    if (line.empty()) continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) {
      *error = where + "expected 'key = value', got '" + line + "'";
      return -1;
    }
    std::string key = Trimmed(line.substr(0, eq));
    std::string value = Trimmed(line.substr(eq + 1));
    const OptionSpec* spec = FindOption(values->table(), key);
    if (!spec) {
      *error = where + "unknown key '" + key + "'";
      return -1;
    }
    if (!AllowedInFile(*spec)) {
      *error = where + "'" + key + "' is allowed on the command line only";
      return -1;
    }
    // Duplicates must be caught before Set: once the first line is stored Has is true, and a
    // second one would pass for a key overridden by the command line and be dropped silently. The
    // at declared here is the map entry and hides the text offset until the loop body ends.
    auto [at, fresh] = seenOn.emplace(key, lineNo);
    if (!fresh) {
      *error = where + "'" + key + "' is already set on line " + std::to_string(at->second);
      return -1;
    }
    std::string valueError;
    // The command line has the last word, but the file's value must be sound.
    int rc = values->Has(spec->name) ? values->Check(*spec, value, &valueError)
                                     : values->Set(*spec, value, &valueError);
    if (rc != 0) {
      *error = where + valueError;
      return -1;
    }
  }
  return 0;
}

// Required options are written live, the others behind a "#" that ReadConfigFile takes as a
// comment. If examples names an option twice, the last entry counts.
std::string ConfigFileExample(std::span<const OptionSpec> table, const std::string& intro,
                              std::span<const ExampleValue> examples) {
  std::string text = intro;
  for (const OptionSpec& spec : table) {
    if (!AllowedInFile(spec)) continue;
    const char* example = nullptr;
    for (const ExampleValue& e : examples) {
      if (strcmp(e.name, spec.name) == 0) example = e.value;
    }
    text += "\n";
    AppendWrapped(&text, "# ", "# ", PhraseWithSuffix(spec) + ".");
    // Falls back from the example to the default, then to false for a flag, and last to valueName,
    // which must not be null in that case.
    const char* value = example                          ? example
                        : spec.defaultText               ? spec.defaultText
                        : spec.kind == OptionKind::kFlag ? "false"
                                                         : spec.valueName;
    text += std::string(spec.required ? "" : "#") + spec.name + " = " + value + "\n";
  }
  return text;
}
