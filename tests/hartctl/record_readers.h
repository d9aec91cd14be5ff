// Strict readers of what hartctl writes, for tests that check records field
// by field: a JSON object of one line (strings, numbers, true, false, null,
// arrays of strings and objects of these, nothing more is written) and CSV
// after RFC 4180. A line that is not well formed fails the test.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace hart::ctl::testing {

struct JsonValue {
  enum class Kind { kNull, kBool, kNumber, kString, kList, kObject };
  Kind kind = Kind::kNull;
  std::string text;  // the string, the number as written, "true"/"false"
  std::vector<std::string> list;
  // An object's members in their order.
  std::vector<std::pair<std::string, JsonValue>> members;
};
using JsonObject = std::map<std::string, JsonValue>;

// The record has the field, and it is null.
inline bool IsNull(const JsonObject& o, const std::string& key) {
  const auto it = o.find(key);
  return it != o.end() && it->second.kind == JsonValue::Kind::kNull;
}

class JsonReader {
 public:
  explicit JsonReader(const std::string& line) : s_(line) {}

  std::optional<JsonObject> Object() {
    std::vector<std::pair<std::string, JsonValue>> members;
    if (!Members(members)) return std::nullopt;
    JsonObject object(members.begin(), members.end());
    return End(object);
  }

 private:
  // An object, each key once.
  bool Members(std::vector<std::pair<std::string, JsonValue>>& members) {
    if (!Take('{')) return false;
    if (Take('}')) return true;
    for (;;) {
      std::string key;
      if (!String(key) || !Take(':')) return false;
      JsonValue value;
      if (!Value(value)) return false;
      for (const auto& member : members) {
        if (member.first == key) return false;  // a field twice
      }
      members.emplace_back(key, value);
      if (Take(',')) continue;
      return Take('}');
    }
  }
  std::optional<JsonObject> End(const JsonObject& object) {
    return at_ == s_.size() ? std::optional<JsonObject>(object) : std::nullopt;
  }
  bool Take(char c) {
    if (at_ < s_.size() && s_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  bool Literal(const char* word) {
    const std::string w = word;
    if (s_.compare(at_, w.size(), w) != 0) return false;
    at_ += w.size();
    return true;
  }
  static void AppendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  bool String(std::string& out) {
    if (!Take('"')) return false;
    while (at_ < s_.size()) {
      const unsigned char c = static_cast<unsigned char>(s_[at_++]);
      if (c == '"') return true;
      if (c < 0x20) return false;  // a raw control character
      if (c != '\\') {
        out += static_cast<char>(c);
        continue;
      }
      if (at_ >= s_.size()) return false;
      const char e = s_[at_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out += e;
          break;
        case 'n':
          out += '\n';
          break;
        case 't':
          out += '\t';
          break;
        case 'r':
          out += '\r';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'u': {
          if (at_ + 4 > s_.size()) return false;
          const uint32_t cp = static_cast<uint32_t>(std::stoul(s_.substr(at_, 4), nullptr, 16));
          at_ += 4;
          AppendUtf8(out, cp);
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }
  bool Value(JsonValue& v) {
    if (at_ >= s_.size()) return false;
    const char c = s_[at_];
    if (c == '"') {
      v.kind = JsonValue::Kind::kString;
      return String(v.text);
    }
    if (c == '{') {
      v.kind = JsonValue::Kind::kObject;
      return Members(v.members);
    }
    if (c == '[') {
      ++at_;
      v.kind = JsonValue::Kind::kList;
      if (Take(']')) return true;
      for (;;) {
        std::string item;
        if (!String(item)) return false;
        v.list.push_back(item);
        if (Take(',')) continue;
        return Take(']');
      }
    }
    if (Literal("null")) return true;
    if (Literal("true") || Literal("false")) {
      v.kind = JsonValue::Kind::kBool;
      v.text = s_[at_ - 1] == 'e' && s_[at_ - 2] == 'u' ? "true" : "false";
      return true;
    }
    const size_t start = at_;
    while (at_ < s_.size() && std::string("-+.eE0123456789").find(s_[at_]) != std::string::npos)
      ++at_;
    if (at_ == start) return false;
    v.kind = JsonValue::Kind::kNumber;
    v.text = s_.substr(start, at_ - start);
    return true;
  }

  // Held by reference, so the line must outlive the reader.
  const std::string& s_;
  size_t at_ = 0;
};

// Every line of `text` as a JSON object; fails the test on one that is not.
inline std::vector<JsonObject> JsonLines(const std::string& text) {
  std::vector<JsonObject> objects;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::optional<JsonObject> object = JsonReader(line).Object();
    EXPECT_TRUE(object.has_value()) << "not a JSON object: " << line;
    // A bad line adds no entry, so the objects after it move up one index.
    if (object) objects.push_back(*object);
  }
  return objects;
}

// CSV rows after RFC 4180 (quoted cells, doubled quotes; no line break
// inside a cell, since hartctl escapes them). Fails the test on a row whose
// cell count is not the header's.
inline std::vector<std::map<std::string, std::string>> CsvRows(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // A row starts with one empty cell and each comma adds another, so "a,,b" gives three cells,
    // the middle one empty.
    std::vector<std::string> cells(1);
    bool quoted = false;
    for (size_t i = 0; i < line.size(); ++i) {
      const char c = line[i];
      if (quoted) {
        // This must be tested before the closing quote: the cell "a""b" reads as a"b, and the
        // extra increment skips the second quote of the pair.
        if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
          cells.back() += '"';
          ++i;
        } else if (c == '"') {
          quoted = false;
        } else {
          cells.back() += c;
        }
      } else if (c == '"' && cells.back().empty()) {
        quoted = true;
      } else if (c == ',') {
        cells.emplace_back();
      } else {
        EXPECT_NE(c, '"') << "a quote inside an unquoted cell: " << line;
        cells.back() += c;
      }
    }
    EXPECT_FALSE(quoted) << "a quoted cell left open: " << line;
    rows.push_back(cells);
  }
  std::vector<std::map<std::string, std::string>> out;
  if (rows.empty()) return out;
  for (size_t r = 1; r < rows.size(); ++r) {
    EXPECT_EQ(rows[r].size(), rows[0].size()) << "row " << r;
    std::map<std::string, std::string> row;
    // Bounded by the shorter of the two rows, so a row of the wrong length fails the expectation
    // above without reading past its end.
    for (size_t c = 0; c < rows[0].size() && c < rows[r].size(); ++c) row[rows[0][c]] = rows[r][c];
    out.push_back(row);
  }
  return out;
}

// Splits the first line at every comma and keeps quotes as ordinary characters. Empty text gives
// one empty name, so the result itself is never empty.
inline std::vector<std::string> CsvHeader(const std::string& text) {
  std::vector<std::string> names(1);
  for (char c : text.substr(0, text.find('\n'))) {
    if (c == ',') {
      names.emplace_back();
    } else {
      names.back() += c;
    }
  }
  return names;
}

}  // namespace hart::ctl::testing
