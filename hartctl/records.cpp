/*
 * Lays out records as JSON lines, CSV rows or a table and hands the text to an output. Values and
 * columns are matched by position: a caller fills a Record by field name, and RecordWriter then
 * walks the schema and the values with one index. The text of a record is built before the mutex
 * is taken; the header flag, the count and the output are used under it. Finish belongs after the
 * last Write, since it settles whether a header is still owed.
 */
#include "hartctl/records.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "hartctl/text.h"
#include "platform/signals.h"

namespace hart::ctl {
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

// The result is a complete JSON token, quotes included where needed, so Line can append it as it
// is.
std::string JsonValue(const Value& value) {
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
  };
  return std::visit(Visit{}, value);
}

}  // namespace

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
  };
  return std::visit(Visit{}, value);
}

// Keeps a pointer to the schema, which must outlive the record. Values start as none, so a field
// never set comes out as null, an empty cell or "-".
Record::Record(const Schema& schema) : schema_(&schema), values_(schema.columns.size()) {}

size_t Record::IndexOf(std::string_view name) const {
  for (size_t i = 0; i < schema_->columns.size(); ++i) {
    if (name == schema_->columns[i].name) return i;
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
RecordWriter::RecordWriter(Format format, const Schema& schema, Output& out)
    : format_(format), schema_(schema), out_(out) {}

size_t RecordWriter::Written() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return written_;
}

// Empty for JSON and for a vertical table, whose lines name their own fields.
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
    for (const Column& column : columns) {
      if (column.tableWidth == 0) continue;
      if (!text.empty()) text += kColumnGap;
      std::string name = column.name;
      // The width is a minimum: at width 8 "tag" gains five blanks, while at width 2 it stays
      // whole, where a plain resize would cut it.
      name.resize(std::max(name.size(), static_cast<size_t>(column.tableWidth)), ' ');
      text += name;
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text + "\n";
  }
  return "";
}

// Reads only members fixed at construction, so it needs no lock. At does not check its index, so
// the record must have as many columns as the writer's schema.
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
        line += JsonValue(record.At(i));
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
    // Vertical layout ignores tableWidth, so columns of width 0 show too. With names "tag" and
    // "unit" the width is 4, and "tag" is followed by three blanks: one of padding, two of gap.
    size_t nameWidth = 0;
    for (const Column& column : columns)
      nameWidth = std::max(nameWidth, std::string(column.name).size());
    for (size_t i = 0; i < columns.size(); ++i) {
      std::string name = columns[i].name;
      name.resize(nameWidth, ' ');
      const std::string text = PlainText(record.At(i));
      line += name + kColumnGap + (text.empty() ? "-" : text) + "\n";
    }
    return line;
  }
  for (size_t i = 0; i < columns.size(); ++i) {
    if (columns[i].tableWidth == 0) continue;
    if (!line.empty()) line += kColumnGap;
    std::string text = PlainText(record.At(i));
    if (text.empty()) text = "-";
    text.resize(std::max(text.size(), static_cast<size_t>(columns[i].tableWidth)), ' ');
    line += text;
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line + "\n";
}

void RecordWriter::Write(const Record& record) {
  const std::string line = Line(record);
  std::lock_guard<std::mutex> lock(mutex_);
  std::string text;
  if (!headerWritten_) {
    text = Header();
    // Set even when the header is empty: in a vertical table it then marks that a record came
    // before, which calls for the blank line.
    headerWritten_ = true;
  } else if (format_ == Format::kTable && schema_.vertical) {
    text = "\n";  // a blank line between records
  }
  text += line;
  // Header or blank line and record go out in one call under the lock, so another thread's record
  // cannot fall between them.
  Put(text);
  ++written_;
}

void RecordWriter::Finish() {
  std::lock_guard<std::mutex> lock(mutex_);
  // A table or JSON output without records stays empty, and a second call adds nothing.
  if (headerWritten_ || format_ != Format::kCsv) return;
  Put(Header());
  headerWritten_ = true;
}

void RecordWriter::Put(const std::string& text) {
  out_.Write(text);
  out_.Flush();
  // Checked after the flush, since buffered text may fail only when it is pushed out.
  if (!out_.Failure().empty()) RequestEnd(kEndOnFailure);
}

}  // namespace hart::ctl
