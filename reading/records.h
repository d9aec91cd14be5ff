// The records hartctl writes, and the three ways it writes them: an aligned
// table for people (the default), one JSON object per line (--json), or a
// header line and rows of comma-separated values (--csv).
//
// Every kind of record has a schema: its fields in order. JSON and CSV
// always carry every field of the schema (null or an empty cell when the
// instrument has no value for it), so a reader finds each field where it
// was; fields are only ever added at the end, never renamed. Every record
// is written whole and flushed at once, so `tail -f` and pipes see it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace hart::reading {

enum class Format { kTable, kJson, kCsv };

struct NamedValue;
// Named values in their order: a JSON object ({"pv":50,"pv_unit":"kPA"}).
using Fields = std::vector<NamedValue>;

// A field's value: none, a truth, a whole number, a value an instrument
// measured (IEEE single), a text, a list of names, or named values.
using Value = std::variant<std::monostate, bool, int64_t, float, std::string,
                           std::vector<std::string>, Fields>;

struct NamedValue {
  std::string name;
  Value value;
};

struct Column {
  const char* name;
  // The width of its column in the table for people; 0 leaves it out of
  // the table (JSON and CSV carry it all the same).
  int tableWidth;
};

struct Schema {
  std::vector<Column> columns;
  // The table for people shows one field a line ("tag  PT-101") in place
  // of one record a line.
  bool vertical = false;
  // The columns of the table, in the order they are kept where the table
  // may not be as wide as all of them: the first group first; the columns
  // of one group are kept together or not at all. Every column of the table
  // is in one group. The table shows them in the schema's order.
  std::vector<std::vector<const char*>> keep = {};
};

// How records are laid out: the format, and how wide the table for people
// may be (its columns are kept in the schema's order of keeping while they
// fit; kEveryColumn: all of them, however wide).
inline constexpr size_t kEveryColumn = 0;
struct Layout {
  // A format alone (JSON and CSV have no width): a table gets every column.
  constexpr Layout(Format f = Format::kTable, size_t columns = kEveryColumn)
      : format(f), tableColumns(columns) {}
  Format format;
  size_t tableColumns;
};

// The columns of `schema` its table shows when it may be `tableColumns`
// wide (kEveryColumn: as wide as it takes), in the schema's order.
std::vector<bool> TableColumns(const Schema& schema, size_t tableColumns);

class Record {
 public:
  explicit Record(const Schema& schema);
  // Sets the field `name`, which the schema must have.
  Record& Set(std::string_view name, Value value);
  const Value& At(size_t column) const { return values_[column]; }
  const Value& Get(std::string_view name) const;
  const Schema& Of() const { return *schema_; }

 private:
  size_t IndexOf(std::string_view name) const;
  const Schema* schema_;
  std::vector<Value> values_;
};

// Where records go: standard output in the program.
class Output {
 public:
  virtual ~Output() = default;
  virtual void Write(std::string_view text) = 0;
  virtual void Flush() = 0;
  // Why the output stopped taking what is written to it, naming it
  // ("standard output: No space left on device"); "" while it takes it all.
  virtual std::string Failure() const { return {}; }
};

// Writes records of one schema. Safe to call from several threads: each
// record is written whole. A record the output cannot take is a failure of
// the program: the end is requested (kEndOnFailure, platform/signals.h), so
// that no further reading is taken for nothing, and the caller says the
// output's Failure().
class RecordWriter {
 public:
  RecordWriter(const Layout& layout, const Schema& schema, Output& out);
  void Write(const Record& record);
  // The end of the output: a CSV header even when no record came, and, with
  // kTableHeader, the table's header too.
  static constexpr bool kTableHeader = true;
  void Finish(bool tableHeader = false);
  size_t Written() const;

 private:
  std::string Line(const Record& record) const;
  std::string Header() const;
  // Hands `text` to the output (the mutex held).
  void Put(const std::string& text);

  Format format_;
  const Schema& schema_;
  // The columns the table shows.
  std::vector<bool> shown_;
  Output& out_;
  mutable std::mutex mutex_;
  size_t written_ = 0;
  bool headerWritten_ = false;
};

// An unsigned number of a reply as a field's whole number.
inline int64_t Whole(unsigned value) { return static_cast<int64_t>(value); }

// The text a value reads as in the table for people and in CSV cells
// (escaped; "" for none; named values as their JSON object).
std::string PlainText(const Value& value);
// The value as JSON.
std::string JsonText(const Value& value);

}  // namespace hart::reading
