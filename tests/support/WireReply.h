// A reader of one reply in the machine layout that honours the frame, written
// apart from the server's own code so that tests can compare what a careful
// client gets with what SQLite holds: header lines, the row marker, fields
// (plain, framed by their length, the NULL marker), error lines, the end line.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct WireReply {
  using Field = std::optional<std::string>;  // nullopt: NULL
  std::vector<std::string> names;
  std::vector<std::vector<Field>> rows;
  std::vector<std::string> errors;  // ":Err" lines, without the terminator
};

enum class WireStatus { Incomplete, Complete, Malformed };

// Decodes the reply at the front of bytes. On Complete, *used is the length
// of the reply (up to and including its end line). A field's bytes are taken
// by the frame's length whatever they hold; a line the layout does not allow
// where it stands is Malformed.
inline WireStatus DecodeMachineReply(std::string_view bytes, char term, WireReply* out,
                                     size_t* used) {
  *out = WireReply{};
  size_t at = 0;
  // The next line without its terminator, or false when it has not all arrived.
  auto line = [&](std::string_view* l) {
    const size_t end = bytes.find(term, at);
    if (end == std::string_view::npos) return false;
    *l = bytes.substr(at, end - at);
    at = end + 1;
    return true;
  };
  bool inRows = false;
  size_t column = 0;
  while (true) {
    if (at >= bytes.size()) return WireStatus::Incomplete;
    if (inRows && bytes.compare(at, 2, ":F") == 0) {
      size_t p = at + 2;
      size_t n = 0;
      if (p >= bytes.size()) return WireStatus::Incomplete;
      while (p < bytes.size() && bytes[p] >= '0' && bytes[p] <= '9') {
        n = n * 10 + static_cast<size_t>(bytes[p] - '0');
        ++p;
      }
      if (p >= bytes.size()) return WireStatus::Incomplete;
      if (bytes[p] != ' ' || p == at + 2) return WireStatus::Malformed;
      ++p;
      if (bytes.size() < p + n + 1) return WireStatus::Incomplete;
      if (bytes[p + n] != term) return WireStatus::Malformed;
      if (column == 0) out->rows.emplace_back();
      out->rows.back().emplace_back(std::string(bytes.substr(p, n)));
      at = p + n + 1;
      column = (column + 1) % out->names.size();
      continue;
    }
    std::string_view l;
    if (!line(&l)) return WireStatus::Incomplete;
    if (inRows && (l.empty() || l[0] != ':')) {
      if (column == 0) out->rows.emplace_back();
      if (l == "!") {
        out->rows.back().emplace_back(std::nullopt);
      } else {
        out->rows.back().emplace_back(std::string(l));
      }
      column = (column + 1) % out->names.size();
      continue;
    }
    if (column != 0) return WireStatus::Malformed;  // a row cut short
    if (l == ":OK") {
      *used = at;
      return WireStatus::Complete;
    }
    if (l.substr(0, 4) == ":Err") {
      out->errors.emplace_back(l);
      continue;
    }
    if (inRows) return WireStatus::Malformed;
    if (l == ":R") {
      if (out->names.empty()) return WireStatus::Malformed;
      inRows = true;
      continue;
    }
    // ":H" number ":" length " " name: the name is taken by its length.
    if (l.substr(0, 2) != ":H") return WireStatus::Malformed;
    const size_t colon = l.find(':', 2);
    const size_t space = l.find(' ', 2);
    if (colon == std::string_view::npos || space == std::string_view::npos || space < colon) {
      return WireStatus::Malformed;
    }
    const std::string number(l.substr(2, colon - 2));
    const std::string length(l.substr(colon + 1, space - colon - 1));
    const std::string_view name = l.substr(space + 1);
    if (std::to_string(out->names.size() + 1) != number || std::to_string(name.size()) != length) {
      return WireStatus::Malformed;
    }
    out->names.emplace_back(name);
  }
}
