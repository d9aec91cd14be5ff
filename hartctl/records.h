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

namespace hart::ctl {

// A field's value: none, a truth, a whole number, a value an instrument
// measured (IEEE single), a text, or a list of names.
using Value =
    std::variant<std::monostate, bool, int64_t, float, std::string, std::vector<std::string>>;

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
};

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

enum class Format { kTable, kJson, kCsv };

// Writes records of one schema. Safe to call from several threads: each
// record is written whole. A record the output cannot take is a failure of
// the program: the end is requested (kEndOnFailure, platform/signals.h), so
// that no further reading is taken for nothing, and the caller says the
// output's Failure().
class RecordWriter {
 public:
  RecordWriter(Format format, const Schema& schema, Output& out);
  void Write(const Record& record);
  // The end of the output: a CSV header even when no record came.
  void Finish();
  size_t Written() const;

 private:
  std::string Line(const Record& record) const;
  std::string Header() const;
  // Hands `text` to the output (the mutex held).
  void Put(const std::string& text);

  Format format_;
  const Schema& schema_;
  Output& out_;
  mutable std::mutex mutex_;
  size_t written_ = 0;
  bool headerWritten_ = false;
};

// The text a value reads as in the table for people and in CSV cells
// (escaped; "" for none).
std::string PlainText(const Value& value);

}  // namespace hart::ctl
