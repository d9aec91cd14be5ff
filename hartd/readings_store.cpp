/*
 * Keeps the latest state of each instrument in two tables, one for readings taken here and one for
 * readings that come through the broker, and turns both into JSON for a viewer. A reading enters
 * through AddLocal or AddFromBroker, is folded into its row by Update and is then announced
 * through Publish as a numbered event. A viewer takes a snapshot, then waits with WaitAfter and
 * collects what is new with EventsAfter. Tables, event queue and online states share one mutex:
 * the public methods take it, while Update, Publish and OnlineLocked rely on the caller holding
 * it.
 */
#include "hartd/readings_store.h"

#include <time.h>

#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "hartd/topics.h"
#include "reading/schemas.h"
#include "reading/text.h"

namespace hart::hartd {
namespace {

// Output that keeps what is written, for RecordWriter.
class TextOutput final : public reading::Output {
 public:
  void Write(std::string_view text) override { text_ += text; }
  void Flush() override {}
  // Moves the text out, so it is good for one call after the writing is done.
  std::string Take() { return std::move(text_); }

 private:
  std::string text_;
};

// The fields of a reading that hold what an instrument measured (IEEE
// single) rather than a whole number.
bool IsMeasured(std::string_view field) {
  // The last case takes dv, one character of whatever kind, then _value: dv0_value has 2 + 1 + 6 =
  // 9 characters. A field missing from this list would be read back as a whole number, or refused
  // when it has a fraction.
  return field == "pv" || field == "sv" || field == "tv" || field == "qv" ||
         field == "loop_current_ma" ||
         (field.size() == 9 && field.substr(0, 2) == "dv" && field.substr(3) == "_value");
}

// Whole numbers are widened to double. Empty, text and boolean values give nullopt, so a reading
// without a usable number adds no trend point.
std::optional<double> Number(const reading::Value& value) {
  if (const float* f = std::get_if<float>(&value)) return *f;
  if (const int64_t* n = std::get_if<int64_t>(&value)) return static_cast<double>(*n);
  return std::nullopt;
}

// The pointer leads into the record's own value and is null when the field is not text. It must
// not be used once that record has been moved or changed.
const std::string* Text(const reading::Value& value) { return std::get_if<std::string>(&value); }

// Both tables use this key, which is how a broker row finds the local row of the same instrument.
// Each part goes through TopicLevel first, and a slash joins the three.
std::string Key(const std::string& site, const std::string& port, const std::string& target) {
  return TopicLevel(site) + "/" + TopicLevel(port) + "/" + TopicLevel(target);
}

// A record without a boolean ok counts as failed.
bool ReadingOk(const reading::Record& record) {
  const bool* ok = std::get_if<bool>(&record.Get("ok"));
  return ok != nullptr && *ok;
}

std::string Whole(uint64_t n) { return std::to_string(n); }

}  // namespace

std::string RecordJson(const reading::Record& record) {
  TextOutput out;
  reading::RecordWriter writer(reading::Format::kJson, record.Of(), out);
  writer.Write(record);
  std::string line = out.Take();
  // The line end has to go because this text is placed as it stands inside larger JSON objects and
  // arrays.
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

// The way back from RecordJson, for text that may be anything: a parse error gives nullopt rather
// than an exception. Only the columns of the watch schema are looked up, so unknown fields are
// ignored, and missing or null ones stay unset.
std::optional<reading::Record> RecordFromJson(const std::string& json) {
  const nlohmann::json parsed = nlohmann::json::parse(json, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  const reading::Schema& schema = reading::WatchSchema();
  reading::Record record(schema);
  for (const reading::Column& column : schema.columns) {
    const auto field = parsed.find(column.name);
    if (field == parsed.end() || field->is_null()) continue;
    if (field->is_boolean()) {
      record.Set(column.name, field->get<bool>());
    } else if (field->is_number()) {
      // The column decides here, not how the number is written: a pv sent as 20 must still become
      // a float, though JSON shows it as an integer.
      if (IsMeasured(column.name)) {
        record.Set(column.name, field->get<float>());
      } else if (field->is_number_integer()) {
        record.Set(column.name, field->get<int64_t>());
      } else {
        // A fraction in a column of whole numbers refuses the entire record instead of being
        // rounded.
        return std::nullopt;
      }
    } else if (field->is_string()) {
      record.Set(column.name, field->get<std::string>());
    } else if (field->is_array()) {
      std::vector<std::string> names;
      for (const auto& name : *field) {
        if (!name.is_string()) return std::nullopt;
        names.push_back(name.get<std::string>());
      }
      record.Set(column.name, names);
    } else {
      return std::nullopt;
    }
  }
  // A reading says when, where and of what it is.
  if (Text(record.Get("time")) == nullptr || Text(record.Get("port")) == nullptr ||
      Text(record.Get("target")) == nullptr || !RecordTimeMs(record)) {
    return std::nullopt;
  }
  return record;
}

std::optional<int64_t> RecordTimeMs(const reading::Record& record) {
  const std::string* text = Text(record.Get("time"));
  if (text == nullptr) return std::nullopt;
  // YYYY-MM-DDTHH:MM:SS.mmmZ, read for every reading the collector takes.
  const std::string& t = *text;
  // The length is checked first, which makes every fixed position read below valid.
  if (t.size() != 24 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' ||
      t[16] != ':' || t[19] != '.' || t[23] != 'Z') {
    return std::nullopt;
  }
  bool digits = true;
  // A character that is no digit only clears the flag; the number returned is then meaningless, so
  // digits must be checked before any part is used.
  auto number = [&](size_t from, size_t count) {
    int n = 0;
    for (size_t i = from; i < from + count; ++i) {
      if (t[i] < '0' || t[i] > '9') digits = false;
      n = n * 10 + (t[i] - '0');
    }
    return n;
  };
  tm parts{};
  parts.tm_year = number(0, 4);
  parts.tm_mon = number(5, 2);
  parts.tm_mday = number(8, 2);
  parts.tm_hour = number(11, 2);
  parts.tm_min = number(14, 2);
  parts.tm_sec = number(17, 2);
  const int ms = number(20, 3);
  if (!digits || parts.tm_mon < 1 || parts.tm_mon > 12 || parts.tm_mday < 1 || parts.tm_mday > 31) {
    return std::nullopt;
  }
  // tm counts years from 1900 and months from 0, so the range checks above have to come before
  // this shift. For 1970-01-02T00:00:01.500Z the year becomes 70 and the month 0, timegm, which
  // reads the parts as UTC, gives 86401 seconds, and the result is 86401500.
  parts.tm_year -= 1900;
  parts.tm_mon -= 1;
  const time_t seconds = timegm(&parts);
  return static_cast<int64_t>(seconds) * 1000 + ms;
}

// Builds the new table beside the old one and swaps it in at the end, carrying over counts, last
// readings and trends of instruments that remain. Listed instruments come first, in plant order,
// followed by the kept ones that ports found themselves.
void ReadingStore::SetPlant(const Plant& plant) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::map<std::string, InstrumentRow> rows;
  std::vector<std::string> order;
  for (const PlantPort& port : plant.ports) {
    for (const PlantInstrument& instrument : port.instruments) {
      const std::string key = Key(port.site, port.name.name, instrument.target.written);
      // A second entry with the same key is passed over; its old row has already been moved out,
      // and the order must name each key once.
      if (rows.count(key) != 0) continue;
      const auto kept = local_.find(key);
      InstrumentRow row = kept != local_.end() ? std::move(kept->second) : InstrumentRow{};
      row.key = key;
      row.site = port.site;
      row.port = port.name.name;
      row.target = instrument.target.written;
      row.collector = collector_;
      if (row.tag.empty() && instrument.target.kind == reading::Target::Kind::kTag) {
        row.tag = instrument.target.text;
      }
      order.push_back(key);
      rows.emplace(key, std::move(row));
    }
  }
  // Instruments a port finds by itself come and stay as they are read.
  for (auto& [key, row] : local_) {
    // This also skips the rows moved from above, which are hollow by now.
    if (rows.count(key) != 0) continue;
    bool portStays = false;
    for (const PlantPort& port : plant.ports) {
      // A found instrument stays only while its port, under the same site, still lists none. Once
      // the port lists instruments, those not among them are dropped.
      portStays = portStays ||
                  (port.instruments.empty() && port.name.name == row.port && port.site == row.site);
    }
    if (!portStays) continue;
    order.push_back(key);
    rows.emplace(key, std::move(row));
  }
  local_ = std::move(rows);
  localOrder_ = std::move(order);
  Publish(View::kLocal, "{\"type\":\"plant\"}");
}

// Folds one reading into its row. The good copy is made before record and json are moved into
// last, so after a failure the row shows the failed reading and still holds the last good one.
void ReadingStore::Update(InstrumentRow& row, reading::Record record, std::string json) {
  const int64_t timeMs = RecordTimeMs(record).value_or(0);
  ++row.readings;
  // A record without the address leaves the one already known in place.
  if (const std::string* address = Text(record.Get("long_address"))) row.longAddress = *address;
  const bool ok = ReadingOk(record);
  const std::optional<double> pv = ok ? Number(record.Get("pv")) : std::nullopt;
  if (ok) {
    row.good = record;
    row.goodJson = json;
    row.goodMs = timeMs;
  }
  row.last = std::move(record);
  row.lastJson = std::move(json);
  row.lastMs = timeMs;
  if (!ok) {
    ++row.failures;
    return;
  }
  if (!pv) return;
  // One point for each step of the trend: the last reading in it.
  const TrendPoint point{timeMs, static_cast<float>(*pv)};
  // Integer division numbers the steps: were a step 1000 ms, readings at 5200 and 5900 would both
  // fall in step 5 and the later would replace the earlier. A reading from an earlier step than
  // the last point adds nothing, which keeps the steps in rising order.
  if (!row.trend.empty() && row.trend.back().timeMs / kTrendStepMs == timeMs / kTrendStepMs) {
    row.trend.back() = point;
  } else if (row.trend.empty() || row.trend.back().timeMs <= timeMs) {
    row.trend.push_back(point);
  }
  // The span is measured back from this reading's own time, not from the clock.
  while (!row.trend.empty() && row.trend.front().timeMs < timeMs - kTrendSpanMs) {
    row.trend.pop_front();
  }
}

std::string ReadingStore::AddLocal(const std::string& site, const std::string& tag,
                                   const reading::Record& record) {
  return AddLocal(site, tag, record, RecordJson(record));
}

// Takes the JSON ready made, so a caller that already has it need not build it twice; it must be
// the text of this same record. Returns the row's key.
std::string ReadingStore::AddLocal(const std::string& site, const std::string& tag,
                                   reading::Record record, std::string json) {
  // Both pointers lead into record, so the key and a new row are filled from them before Update
  // takes the record away.
  const std::string* port = Text(record.Get("port"));
  const std::string* target = Text(record.Get("target"));
  const std::string key = Key(site, port ? *port : "", target ? *target : "");
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = local_.find(key);
  if (found == local_.end()) {
    InstrumentRow row;
    row.key = key;
    row.site = site;
    row.port = port ? *port : "";
    row.target = target ? *target : "";
    row.collector = collector_;
    // Order and table must hold the same keys: Rows and SnapshotJson look each one up with at(),
    // which throws on a missing key.
    localOrder_.push_back(key);
    found = local_.emplace(key, std::move(row)).first;
  }
  InstrumentRow& row = found->second;
  // An empty tag means not known yet and does not wipe one learned earlier.
  if (!tag.empty()) row.tag = tag;
  Update(row, std::move(record), std::move(json));
  std::string event = "{\"type\":\"reading\",\"row\":";
  event += RowJson(row, false, true);
  event += '}';
  Publish(View::kLocal, std::move(event));
  return key;
}

void ReadingStore::AddFromBroker(const std::string& site, const std::string& port,
                                 const std::string& target, const std::string& collector,
                                 const reading::Record& record) {
  const std::string key = Key(site, port, target);
  // Built before the lock is taken, so other threads do not wait for it.
  const std::string json = RecordJson(record);
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = broker_.find(key);
  if (found == broker_.end()) {
    // When the table is full, new instruments are dropped while those already in it go on being
    // updated.
    if (broker_.size() >= kMostBrokerRows) return;
    InstrumentRow row;
    row.key = key;
    row.site = site;
    row.port = port;
    row.target = target;
    found = broker_.emplace(key, std::move(row)).first;
  }
  InstrumentRow& row = found->second;
  row.collector = collector;
  // The broker carries no tag of its own: this collector's instruments
  // lend theirs, the others show their target.
  const auto own = local_.find(key);
  if (own != local_.end() && !own->second.tag.empty()) row.tag = own->second.tag;
  Update(row, record, json);
  Publish(View::kBroker, "{\"type\":\"reading\",\"row\":" +
                             RowJson(row, false, OnlineLocked(row.collector)) + "}");
}

void ReadingStore::ForgetFromBroker(const std::string& site, const std::string& port,
                                    const std::string& target) {
  const std::string key = Key(site, port, target);
  std::lock_guard<std::mutex> lock(mutex_);
  // Forgetting an unknown instrument raises no event.
  if (broker_.erase(key) == 0) return;
  Publish(View::kBroker, "{\"type\":\"gone\",\"key\":" + reading::JsonString(key) + "}");
}

void ReadingStore::SetCollectorOnline(const std::string& collector, bool online) {
  std::lock_guard<std::mutex> lock(mutex_);
  online_[collector] = online;
  // Only the broker view is told, as local rows are always shown online.
  Publish(View::kBroker, "{\"type\":\"collector\",\"collector\":" + reading::JsonString(collector) +
                             ",\"online\":" + (online ? "true" : "false") + "}");
}

// This collector counts as online whatever the broker says of it; one never heard of counts as
// offline.
bool ReadingStore::OnlineLocked(const std::string& collector) const {
  if (collector == collector_) return true;
  const auto state = online_.find(collector);
  return state != online_.end() && state->second;
}

std::vector<InstrumentRow> ReadingStore::Rows(View view) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<InstrumentRow> rows;
  if (view == View::kLocal) {
    for (const std::string& key : localOrder_) rows.push_back(local_.at(key));
  } else {
    for (const auto& [key, row] : broker_) rows.push_back(row);
  }
  return rows;
}

// Numbers rise by one without gaps across both views, and EventsAfter depends on that to notice
// lost events. The oldest are discarded beyond kEventsKept.
void ReadingStore::Publish(View view, std::string json) {
  events_.push_back(Event{++lastEvent_, view, std::move(json)});
  while (events_.size() > kEventsKept) events_.pop_front();
  changed_.notify_all();
}

// A reader that takes this number before its snapshot may see a change twice but misses none; the
// other way round, a change between the two calls would be lost.
uint64_t ReadingStore::LastEvent() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastEvent_;
}

// False means events after seen have already been discarded, so the reader needs a fresh snapshot;
// last is set in either case.
bool ReadingStore::EventsAfter(uint64_t seen, View view, std::vector<std::string>& events,
                               uint64_t& last) const {
  std::lock_guard<std::mutex> lock(mutex_);
  last = lastEvent_;
  if (seen >= lastEvent_) return true;
  // With events 5 to 9 kept, a reader that saw 4 gets them all, since 5 is not above 5. One that
  // saw 3 has lost event 4, and 5 > 4 returns false.
  if (events_.empty() || events_.front().number > seen + 1) return false;
  for (const Event& event : events_) {
    if (event.number > seen && event.view == view) events.push_back(event.json);
  }
  return true;
}

void ReadingStore::WaitAfter(uint64_t seen, std::chrono::milliseconds wait) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // Wakes for an event of either view, so EventsAfter may then yield nothing for the reader's own.
  // Once the feed is closed it returns at once.
  changed_.wait_for(lock, wait, [&] { return lastEvent_ > seen || closed_; });
}

void ReadingStore::CloseFeed() {
  std::lock_guard<std::mutex> lock(mutex_);
  closed_ = true;
  changed_.notify_all();
}

std::string ReadingStore::RowJson(const InstrumentRow& row, bool withTrend, bool online) {
  // Written in place: this is built for every reading the view is told of.
  std::string json;
  json.reserve(160 + row.key.size() * 2 + (row.last ? row.lastJson.size() : 4) +
               (row.good ? row.goodJson.size() : 4) + (withTrend ? row.trend.size() * 24 : 0));
  json += "{\"key\":";
  json += reading::JsonString(row.key);
  json += ",\"site\":";
  json += reading::JsonString(row.site);
  json += ",\"port\":";
  json += reading::JsonString(row.port);
  json += ",\"target\":";
  json += reading::JsonString(row.target);
  json += ",\"tag\":";
  json += reading::JsonString(row.tag);
  json += ",\"collector\":";
  json += reading::JsonString(row.collector);
  json += ",\"online\":";
  json += online ? "true" : "false";
  json += ",\"readings\":";
  json += Whole(row.readings);
  json += ",\"failures\":";
  json += Whole(row.failures);
  json += ",\"last\":";
  // lastJson and goodJson go in unquoted because they are complete JSON objects already.
  json += row.last ? row.lastJson : "null";
  json += ",\"good\":";
  json += row.good ? row.goodJson : "null";
  if (withTrend) {
    json += ",\"trend\":[";
    bool first = true;
    for (const TrendPoint& p : row.trend) {
      // JSON has no notation for NaN or infinity; one such point would make the whole text
      // unreadable.
      if (!std::isfinite(p.pv)) continue;
      if (!first) json += ',';
      first = false;
      json += '[';
      json += std::to_string(p.timeMs);
      json += ',';
      json += reading::FloatText(p.pv);
      json += ']';
    }
    json += "]";
  }
  json += '}';
  return json;
}

// The lock is held throughout, so all rows show the same moment. Unlike the reading events, each
// row carries its trend.
std::string ReadingStore::SnapshotJson(View view, int64_t nowMs) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string json = "{\"type\":\"snapshot\",\"collector\":" + reading::JsonString(collector_) +
                     ",\"view\":" + (view == View::kLocal ? "\"local\"" : "\"broker\"") +
                     ",\"now\":" + std::to_string(nowMs) + ",\"rows\":[";
  bool first = true;
  auto add = [&](const InstrumentRow& row) {
    if (!first) json += ',';
    first = false;
    json += RowJson(row, true, view == View::kLocal || OnlineLocked(row.collector));
  };
  if (view == View::kLocal) {
    for (const std::string& key : localOrder_) add(local_.at(key));
  } else {
    for (const auto& [key, row] : broker_) add(row);
  }
  return json + "]}";
}

std::string ReadingStore::ReadingsJson(View view) const {
  std::string json = "[";
  bool first = true;
  // Rows takes the mutex itself and returns copies; locking here as well would deadlock, as the
  // mutex is not recursive.
  for (const InstrumentRow& row : Rows(view)) {
    // Instruments in the plant that have not been read yet have no record to give.
    if (!row.last) continue;
    if (!first) json += ',';
    first = false;
    json += row.lastJson;
  }
  return json + "]";
}

}  // namespace hart::hartd
