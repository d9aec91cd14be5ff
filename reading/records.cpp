/*
 * Holds records as values laid out by a schema and writes them as JSON lines, CSV or a table.
 * RecordWriter::Write renders a record through Line, which takes its cells from JsonText or
 * PlainText, then adds the header or a blank line where one is due and hands it all to the output
 * in one piece through Put. TableColumns settles once, when the writer is made, which columns a
 * table shows. The mutex guards the header mark, the count and the order of output.
 */
#include "reading/records.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "platform/signals.h"
#include "reading/text.h"

namespace hart::reading {
namespace {

constexpr const char* kColumnGap = "  ";

std::string Joined(const std::vector<std::string>& names, const char* separator) {
  std::string out;
  for (const std::string& name : names) {
    if (!out.empty()) out += separator;
    out += name;
  }
  return out;
}

}  // namespace

std::string JsonText(const Value& value) {
  struct Visit {
    std::string operator()(std::monostate) const { return "null"; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(int64_t n) const { return std::to_string(n); }
    // JSON has no value for what is not a number.
    std::string operator()(float f) const { return std::isfinite(f) ? FloatText(f) : "null"; }
    std::string operator()(const std::string& s) const { return JsonString(s); }
    std::string operator()(const std::vector<std::string>& names) const {
      std::string out = "[";
      for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ',';
        out += JsonString(names[i]);
      }
      return out + "]";
    }
    std::string operator()(const Fields& fields) const {
      std::string out = "{";
      for (size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) out += ',';
        // Goes back through JsonText, so named values may hold further named values, and a float
        // that is not finite becomes null at any depth.
        out += JsonString(fields[i].name) + ":" + JsonText(fields[i].value);
      }
      return out + "}";
    }
  };
  return std::visit(Visit{}, value);
}

std::string PlainText(const Value& value) {
  struct Visit {
    std::string operator()(std::monostate) const { return ""; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(int64_t n) const { return std::to_string(n); }
    std::string operator()(float f) const { return FloatText(f); }
    std::string operator()(const std::string& s) const { return EscapeText(s); }
    std::string operator()(const std::vector<std::string>& names) const {
      return EscapeText(Joined(names, " "));
    }
    // JSON escapes every control character itself.
    std::string operator()(const Fields& fields) const { return JsonText(fields); }
  };
  return std::visit(Visit{}, value);
}

// Chooses columns by taking whole groups while they fit. With columns of 8, 10 and 4 (names no
// longer than that) and a limit of 20, the first uses 8, the second 2 + 10 and makes 20, and the
// third would make 26 and is left out.
std::vector<bool> TableColumns(const Schema& schema, size_t tableColumns) {
  const auto& columns = schema.columns;
  std::vector<bool> shown(columns.size(), false);
  if (tableColumns == kEveryColumn) {
    // Even with no limit, a column of width 0 stays out of the table.
    for (size_t i = 0; i < columns.size(); ++i) shown[i] = columns[i].tableWidth > 0;
    return shown;
  }
  auto indexOf = [&columns](std::string_view name) {
    for (size_t i = 0; i < columns.size(); ++i) {
      if (name == columns[i].name) return i;
    }
    throw std::logic_error("no column " + std::string(name) + " to keep");
  };
  // Without an order of its own, the table keeps its columns from the left.
  std::vector<std::vector<size_t>> groups;
  for (const auto& group : schema.keep) {
    groups.emplace_back();
    for (const char* name : group) groups.back().push_back(indexOf(name));
  }
  if (groups.empty()) {
    for (size_t i = 0; i < columns.size(); ++i) {
      if (columns[i].tableWidth > 0) groups.push_back({i});
    }
  }
  size_t used = 0;
  for (const std::vector<size_t>& group : groups) {
    size_t width = 0;
    for (size_t i : group) {
      // The gap before every column but the first.
      if (used + width > 0) width += std::string_view(kColumnGap).size();
      // A name longer than the column's width counts in full, because Header pads names and does
      // not cut them.
      width += std::max(std::string_view(columns[i].name).size(),
                        static_cast<size_t>(columns[i].tableWidth));
    }
    // Stops at the first group that does not fit, even if a later, narrower one would: with a
    // limit of 19 in the example above, the column of 4 is not tried once the column of 10 has
    // failed.
    if (used + width > tableColumns) break;
    for (size_t i : group) shown[i] = columns[i].tableWidth > 0;
    used += width;
  }
  return shown;
}

// Keeps a pointer to the schema, which must outlive the record. The values start as none, so a
// field nobody sets is written as null in JSON and as an empty cell in CSV.
Record::Record(const Schema& schema) : schema_(&schema), values_(schema.columns.size()) {}

size_t Record::IndexOf(std::string_view name) const {
  for (size_t i = 0; i < schema_->columns.size(); ++i) {
    // The first letter first: most fields differ there, and the whole
    // name is measured only where it does not.
    const char* column = schema_->columns[i].name;
    // The test for an empty name comes first, because such a name has no first letter to read.
    if (!name.empty() && column[0] != name[0]) continue;
    if (name == column) return i;
  }
  // A field the schema does not have is a mistake in hartctl itself.
  throw std::logic_error("no field " + std::string(name) + " in the record");
}

Record& Record::Set(std::string_view name, Value value) {
  values_[IndexOf(name)] = std::move(value);
  return *this;
}

const Value& Record::Get(std::string_view name) const { return values_[IndexOf(name)]; }

// The schema and the output are held by reference and must outlive the writer.
RecordWriter::RecordWriter(const Layout& layout, const Schema& schema, Output& out)
    : format_(layout.format),
      schema_(schema),
      // One field a line shows every field the table has, whatever the width.
      shown_(TableColumns(schema, schema.vertical ? kEveryColumn : layout.tableColumns)),
      out_(out) {}

size_t RecordWriter::Written() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return written_;
}

// Returns "" for JSON and for a table of one field a line, where the names stand beside the
// values.
std::string RecordWriter::Header() const {
  std::string line;
  const auto& columns = schema_.columns;
  if (format_ == Format::kCsv) {
    for (size_t i = 0; i < columns.size(); ++i) {
      if (i > 0) line += ',';
      line += columns[i].name;
    }
    return line + "\n";
  }
  if (format_ == Format::kTable && !schema_.vertical) {
    std::string text;
    for (size_t i = 0; i < columns.size(); ++i) {
      if (!shown_[i]) continue;
      if (!text.empty()) text += kColumnGap;
      std::string name = columns[i].name;
      // max keeps resize from cutting a name that is longer than its column.
      name.resize(std::max(name.size(), static_cast<size_t>(columns[i].tableWidth)), ' ');
      text += name;
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text + "\n";
  }
  return "";
}

// Takes no lock: it reads only the format, the schema and the shown columns, which do not change
// after construction.
std::string RecordWriter::Line(const Record& record) const {
  const auto& columns = schema_.columns;
  std::string line;
  switch (format_) {
    case Format::kJson:
      line = "{";
      for (size_t i = 0; i < columns.size(); ++i) {
        if (i > 0) line += ',';
        line += JsonString(columns[i].name);
        line += ':';
        line += JsonText(record.At(i));
      }
      return line + "}\n";
    case Format::kCsv:
      for (size_t i = 0; i < columns.size(); ++i) {
        if (i > 0) line += ',';
        line += CsvCell(PlainText(record.At(i)));
      }
      return line + "\n";
    case Format::kTable:
      break;
  }
  if (schema_.vertical) {
    size_t nameWidth = 0;
    for (size_t i = 0; i < columns.size(); ++i) {
      // Names are padded to the longest one shown, so the values line up: beside a name of 12
      // letters, "tag" gets 9 spaces.
      if (shown_[i]) nameWidth = std::max(nameWidth, std::string(columns[i].name).size());
    }
    for (size_t i = 0; i < columns.size(); ++i) {
      if (!shown_[i]) continue;
      std::string name = columns[i].name;
      name.resize(nameWidth, ' ');
      const std::string text = PlainText(record.At(i));
      line += name + kColumnGap + (text.empty() ? "-" : text) + "\n";
    }
    return line;
  }
  for (size_t i = 0; i < columns.size(); ++i) {
    if (!shown_[i]) continue;
    if (!line.empty()) line += kColumnGap;
    std::string text = PlainText(record.At(i));
    // Filled, not assigned from a literal: GCC 12 at -O3 takes that for an
    // overlapping copy (-Wrestrict).
    if (text.empty()) text.assign(1, '-');
    // A value wider than its column is written whole and pushes the rest of its line to the right.
    text.resize(std::max(text.size(), static_cast<size_t>(columns[i].tableWidth)), ' ');
    line += text;
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line + "\n";
}

// The line is rendered before the lock is taken, so threads wait for each other only while text
// goes out. Records therefore come out in the order the lock is won.
void RecordWriter::Write(const Record& record) {
  const std::string line = Line(record);
  std::lock_guard<std::mutex> lock(mutex_);
  std::string text;
  if (!headerWritten_) {
    text = Header();
    // Set even where the header is empty. For a table of one field a line it then means that a
    // record has gone before, which is what brings in the blank line.
    headerWritten_ = true;
  } else if (format_ == Format::kTable && schema_.vertical) {
    text = "\n";  // a blank line between records
  }
  text += line;
  Put(text);
  ++written_;
}

// Does nothing once a record was written, since its header went out with it. JSON has no header to
// add, and a table gets one only when asked.
void RecordWriter::Finish(bool tableHeader) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (headerWritten_) return;
  if (format_ == Format::kJson || (format_ == Format::kTable && !tableHeader)) return;
  Put(Header());
  headerWritten_ = true;
}

void RecordWriter::Put(const std::string& text) {
  out_.Write(text);
  out_.Flush();
  // Asked after each write, because Write returns no result. The end is only requested here, and
  // control goes back to the caller as usual.
  if (!out_.Failure().empty()) RequestEnd(kEndOnFailure);
}

}  // namespace hart::reading
