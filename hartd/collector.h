// The collector: the readings of its source go to the store that the web
// view and the metrics read, to the broker when there is one, and as JSON
// lines to standard output when asked. A new plant (the plant file read
// again) replaces the old one between two readings: what was taken is kept.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "hartd/mqtt.h"
#include "hartd/plant.h"
#include "hartd/reading_source.h"
#include "hartd/readings_store.h"
#include "hartd/service.h"
#include "reading/records.h"

namespace hart::hartd {

struct CollectorParts {
  ReadingSource& source;
  ReadingStore& store;
  MqttPublisher* publisher = nullptr;      // null: no broker
  reading::RecordWriter* lines = nullptr;  // null: no JSON lines
  const Log& log;
};

class Collector {
 public:
  explicit Collector(CollectorParts parts) : parts_(parts) {}

  void Start(const Plant& plant);
  // Ends the readings of the old plant (the ones under way are finished
  // and kept), then starts those of the new one.
  void Replace(const Plant& plant);
  void Stop();

  // A reading of the source, from one of its threads.
  void Take(Finished&& reading);

 private:
  void Problem(size_t port, const std::string& problem);

  CollectorParts parts_;
  std::mutex mutex_;
  std::vector<PlantPort> ports_;
  std::string prefix_;
};

}  // namespace hart::hartd
