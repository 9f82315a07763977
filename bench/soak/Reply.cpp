/*
 * Turns raw received bytes into a verdict in two steps: CutReply splits one whole reply into
 * lines, then Check compares them with what the request expects. Replies that carry rows go
 * through Rows, which walks the header and the rows and leaves the closing lines to ErrorTail. A
 * mismatch ends in Bad, which quotes the start of the reply. In a Verdict, ok speaks of form only:
 * a well-formed refusal has both ok and failed set. No state is kept between calls, so CutReply
 * scans from the front again each time more bytes have come.
 */
#include "Reply.h"

#include <cstdlib>
#include <cstring>

namespace {

bool StartsWith(const std::string& s, const char* prefix) {
  return s.compare(0, strlen(prefix), prefix) == 0;
}

// The value a machine-mode field line carries: null for "!", the framed bytes
// for ":F<n> ...", else the line itself.
bool FieldValue(const std::string& line, std::string* value) {
  // Null leaves *value untouched; the caller has to fill in something itself.
  if (line == "!") return false;
  if (StartsWith(line, ":F")) {
    // The first space ends the prefix, so ":F5 a b c" gives "a b c". With no space, npos + 1 wraps
    // to 0 and the whole line is the value.
    size_t sp = line.find(' ');
    *value = line.substr(sp + 1);
    return true;
  }
  *value = line;
  return true;
}

// Lines from `from` on must be error lines and then the end line.
bool ErrorTail(const std::vector<std::string>& l, size_t from, Verdict* v) {
  // Covers from at the last line or beyond it, so an empty reply is refused without touching l.
  if (from + 1 >= l.size()) return from + 1 == l.size() && l[from] == ":OK";
  for (size_t i = from; i + 1 < l.size(); ++i) {
    if (!StartsWith(l[i], ":Err")) return false;
    // Only the first error text is kept, however many error lines follow.
    if (!v->failed) v->error = l[i];
    v->failed = true;
  }
  return l.back() == ":OK";
}

// Quotes at most six lines of 60 bytes each, to keep a huge reply out of the report. The verdict
// is a new one, so rows counted so far are dropped.
Verdict Bad(const char* why, const Reply& r) {
  Verdict v;
  v.why = why;
  v.why += " (";
  for (size_t i = 0; i < r.lines.size() && i < 6; ++i) {
    if (i) v.why += " | ";
    v.why += r.lines[i].substr(0, 60);
  }
  v.why += r.lines.size() > 6 ? " ...)" : ")";
  return v;
}

// Accepts an optional minus and then digits up to the end of s; "-" alone or nothing at all is
// refused.
bool IsNumber(const std::string& s, size_t from) {
  if (from >= s.size()) return false;
  if (s[from] == '-') ++from;
  if (from >= s.size()) return false;
  for (size_t i = from; i < s.size(); ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

// Rows of (tag, k, v) or (tag, big) in the layout the request ran under.
// names are the column names; check validates every row's values.
template <typename RowCheck>
Verdict Rows(const Expect& e, const Reply& r, const std::vector<std::string>& names,
             RowCheck check) {
  const std::vector<std::string>& l = r.lines;
  Verdict v;
  size_t i = 0;
  const size_t n = names.size();
  // A reply that opens with its end line or an error has no header, and passes with zero rows.
  if (!e.human && !l.empty() && l[0] != ":OK" && !StartsWith(l[0], ":Err")) {
    for (size_t c = 0; c < n; ++c, ++i) {
      // For the names tag, k and v this expects ":H1:3 tag", ":H2:1 k" and ":H3:1 v".
      std::string h =
          ":H" + std::to_string(c + 1) + ":" + std::to_string(names[c].size()) + " " + names[c];
      if (i >= l.size() || l[i] != h) return Bad("header line", r);
    }
    if (i >= l.size() || l[i] != ":R") return Bad("row marker", r);
    ++i;
  }
  std::vector<std::string> vals(n);
  for (;;) {
    if (i >= l.size()) return Bad("reply ends inside a row", r);
    // Tested only at the start of a row, where the tag stands, so a tag must not itself look like
    // one of these lines.
    if (l[i] == ":OK" || StartsWith(l[i], ":Err")) break;
    if (e.human) {
      // Banners count from 1, so a lost or repeated row shows up as a wrong number.
      std::string banner = "====( " + std::to_string(v.rows + 1) + " )====";
      if (l[i] != banner) return Bad("row banner", r);
      ++i;
      for (size_t c = 0; c < n; ++c, ++i) {
        std::string lead = names[c] + " = ";
        if (i >= l.size() || !StartsWith(l[i], lead.c_str())) return Bad("name line", r);
        vals[c] = l[i].substr(lead.size());
      }
    } else {
      for (size_t c = 0; c < n; ++c, ++i) {
        if (i >= l.size() || l[i] == ":OK") return Bad("row cut short", r);
        // vals is reused from row to row; without this a null would keep the previous row's value.
        if (!FieldValue(l[i], &vals[c])) vals[c] = "NULL";
      }
    }
    if (!check(vals)) return Bad("row values", r);
    ++v.rows;
  }
  if (!ErrorTail(l, i, &v)) return Bad("after the rows", r);
  v.ok = true;
  return v;
}

}  // namespace

Cut CutReply(const std::string& in, char term, size_t maxBytes, Reply* out) {
  out->lines.clear();
  size_t pos = 0;
  while (pos < in.size()) {
    if (pos > maxBytes) return Cut::Broken;
    // A framed field: ":F" digits " " then exactly that many bytes and term.
    if (in.compare(pos, 2, ":F") == 0) {
      size_t d = pos + 2;
      size_t len = 0;
      // Takes at most ten digits, so len cannot overflow a 64-bit size_t.
      while (d < in.size() && in[d] >= '0' && in[d] <= '9' && d - pos < 12)
        len = len * 10 + (in[d++] - '0');
      // The input ends inside the prefix, so more digits or the space may still come.
      if (d >= in.size()) return Cut::NeedMore;
      if (in[d] == ' ' && d > pos + 2) {
        if (len > maxBytes) return Cut::Broken;
        // In ":F3 a\rb\r" at pos 0, d is 3 and end is 7, the last byte; the \r inside the value
        // does not end the line.
        size_t end = d + 1 + len;
        if (end >= in.size()) return Cut::NeedMore;
        if (in[end] != term) return Cut::Broken;
        out->lines.push_back(in.substr(pos, end - pos));
        pos = end + 1;
        continue;
      }
    }
    size_t end = in.find(term, pos);
    // An unfinished line is waited for only while the buffer stays within maxBytes.
    if (end == std::string::npos) return in.size() > maxBytes ? Cut::Broken : Cut::NeedMore;
    out->lines.push_back(in.substr(pos, end - pos));
    pos = end + 1;
    if (out->lines.back() == ":OK") {
      // Counts the last terminator too, so the next reply starts exactly at this offset.
      out->bytes = pos;
      return Cut::Whole;
    }
  }
  return Cut::NeedMore;
}

Verdict Check(const Expect& e, const Reply& r) {
  const std::vector<std::string>& l = r.lines;
  switch (e.kind) {
    case Expect::Exact: {
      if (l != e.lines) return Bad("not the exact reply", r);
      Verdict v;
      v.ok = true;
      return v;
    }
    case Expect::Insert:
    case Expect::Garbage: {
      Verdict v;
      if (!ErrorTail(l, 0, &v)) return Bad("neither :OK nor an error", r);
      // An INSERT may bring one error line at most, while garbage may bring several.
      if (e.kind == Expect::Insert && l.size() > 2) return Bad("more than one error line", r);
      if (v.failed && !StartsWith(v.error, ":Err : SQL error : ")) return Bad("error line", r);
      v.ok = true;
      return v;
    }
    case Expect::Id: {
      Verdict v;
      // The size test comes first and guards the indexing. 12 is the length of ":PPRAGMA ID ", so
      // ":PPRAGMA ID 7" gives 7.
      if (l.size() != 3 || !l[0].empty() || l[2] != ":OK" || !StartsWith(l[1], ":PPRAGMA ID ") ||
          !IsNumber(l[1], 12))
        return Bad("ID reply", r);
      v.id = atoi(l[1].c_str() + 12);
      v.ok = true;
      return v;
    }
    case Expect::Exec: {
      Verdict v;
      if (l.size() == 2 && l[0].empty() && l[1] == ":OK") {
        v.ok = true;
        return v;
      }
      // The number starts at 32, just past "EXEC Failed at ".
      if (l.size() == 3 && l[0].empty() && l[2] == ":OK" &&
          StartsWith(l[1], ":Err : PPRAGMA : EXEC Failed at ") && IsNumber(l[1], 32)) {
        v.ok = v.failed = true;
        v.error = l[1];
        return v;
      }
      return Bad("EXEC reply", r);
    }
    case Expect::Select:
    case Expect::OverMax: {
      Verdict v = Rows(e, r, {"tag", "k", "v"}, [&](const std::vector<std::string>& vals) {
        return vals[0] == e.tag && !vals[1].empty() && vals[2].size() >= 1;
      });
      if (!v.ok) return v;
      if (e.kind == Expect::Select && v.rows > e.limit) return Bad("more rows than LIMIT", r);
      if (e.kind == Expect::OverMax) {
        // A lock may refuse the statement before any row; otherwise the row
        // limit must cut it exactly.
        if (v.rows == 0 && v.failed) return v;
        // The error text is matched whole, its trailing space included.
        if (v.rows != e.limit || !v.failed || v.error != ":Err : MAXRECORDS ")
          return Bad("row limit", r);
      }
      return v;
    }
    case Expect::Big: {
      Verdict v = Rows(e, r, {"tag", "big"}, [&](const std::vector<std::string>& vals) {
        return vals[0] == e.tag && vals[1] == std::string(e.bigLen, 'x');
      });
      // An error excuses a missing row; without one there must be exactly one.
      if (v.ok && !v.failed && v.rows != 1) return Bad("one row expected", r);
      return v;
    }
  }
  return Bad("unknown expectation", r);
}
