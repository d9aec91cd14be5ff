// What the web view and the metrics show: for every instrument its last
// reading, its last reading that carried values, how many readings and
// failures it had, and a trend of its PV over the last hour. Readings come
// in from the collector's ports (this collector's instruments) and, when the
// view shows the whole plant, from the broker (every collector's). Safe for
// several threads: readings are added from the ports' threads while the web
// server's threads read.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "hartd/plant.h"
#include "reading/records.h"

namespace hart::hartd {

// The record as hartctl --json writes it, without the line's end.
std::string RecordJson(const reading::Record& record);
// A record of WatchSchema() from its JSON, as RecordJson writes it (and as
// other collectors publish it); nothing when it is not one.
std::optional<reading::Record> RecordFromJson(const std::string& json);
// A record's time stamp ("2026-12-24T21:45:03.120Z") in milliseconds since
// 1970; nothing when it is not one.
std::optional<int64_t> RecordTimeMs(const reading::Record& record);

// The PV trend: one point every kTrendStepMs, the last hour.
inline constexpr int64_t kTrendSpanMs = 3'600'000;
inline constexpr int64_t kTrendStepMs = 10'000;

struct TrendPoint {
  int64_t timeMs;
  float pv;
};

struct InstrumentRow {
  std::string key;  // SITE/PORT/TARGET, each a topic level
  std::string site, port, target, tag, collector;
  std::string longAddress;
  std::optional<reading::Record> last;
  std::optional<reading::Record> good;  // the last that carried values
  std::string lastJson, goodJson;       // the same as JSON objects, "" for none
  uint64_t readings = 0, failures = 0;
  int64_t lastMs = 0, goodMs = 0;  // their time stamps (0: none yet)
  std::deque<TrendPoint> trend;
};

// What a view shows: this collector's own instruments, or everything the
// broker carries.
enum class View { kLocal, kBroker };

class ReadingStore {
 public:
  explicit ReadingStore(std::string collector) : collector_(std::move(collector)) {}

  // The plant's instruments, listed before their first reading; those that
  // stay keep what they had (a reload of the plant file loses nothing).
  void SetPlant(const Plant& plant);
  // A reading of this collector: `site` is its port's. Returns the row's key.
  std::string AddLocal(const std::string& site, const std::string& tag,
                       const reading::Record& record);
  // The same, with the record's JSON as RecordJson wrote it (once for the
  // broker and the view).
  std::string AddLocal(const std::string& site, const std::string& tag, reading::Record record,
                       std::string json);
  // A reading from the broker, published by `collector` ("" when it did not
  // say).
  void AddFromBroker(const std::string& site, const std::string& port, const std::string& target,
                     const std::string& collector, const reading::Record& record);
  // A retained reading taken back from the broker (an empty message).
  void ForgetFromBroker(const std::string& site, const std::string& port,
                        const std::string& target);
  void SetCollectorOnline(const std::string& collector, bool online);

  // The rows of a view, in the plant's order (local) or by key (broker).
  std::vector<InstrumentRow> Rows(View view) const;

  // The live feed: every change is an event with a number. EventsAfter
  // gives the events after `seen` (JSON objects, each with its "type"), and
  // false when some of them are no longer kept (the reader then starts
  // again from a snapshot). WaitAfter waits until there is an event after
  // `seen`, `wait` passes or the feed is closed.
  uint64_t LastEvent() const;
  bool EventsAfter(uint64_t seen, View view, std::vector<std::string>& events,
                   uint64_t& last) const;
  void WaitAfter(uint64_t seen, std::chrono::milliseconds wait) const;
  // The end of the feed: every wait returns, now and from now on.
  void CloseFeed();

  // The snapshot the page starts from: every row with its trend, as JSON.
  std::string SnapshotJson(View view, int64_t nowMs) const;
  // The last record of every instrument of the view: a JSON array.
  std::string ReadingsJson(View view) const;
  // One row as the page reads it; with its trend or without.
  static std::string RowJson(const InstrumentRow& row, bool withTrend, bool online);

  // Events kept for readers that fall behind.
  static constexpr size_t kEventsKept = 4096;
  // Instruments the broker view keeps at most.
  static constexpr size_t kMostBrokerRows = 100'000;

 private:
  struct Event {
    uint64_t number;
    View view;
    std::string json;
  };
  void Update(InstrumentRow& row, reading::Record record, std::string json);
  void Publish(View view, std::string json);  // the mutex held
  bool OnlineLocked(const std::string& collector) const;

  const std::string collector_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<std::string, InstrumentRow> local_;
  std::vector<std::string> localOrder_;
  std::map<std::string, InstrumentRow> broker_;
  std::map<std::string, bool> online_;
  std::deque<Event> events_;
  uint64_t lastEvent_ = 0;
  bool closed_ = false;
};

}  // namespace hart::hartd
