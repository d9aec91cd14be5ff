/*
 * Passes readings from the source's threads to the JSON lines, the broker and the store, in that
 * order. Start fills the port list before the source runs, since Take and Problem look ports up by
 * index; mutex_ guards that list and the prefix.
 */
#include "hartd/collector.h"

#include "hartd/topics.h"

namespace hart::hartd {

void Collector::Start(const Plant& plant) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ports_ = plant.ports;
    prefix_ = plant.broker.prefix;
  }
  parts_.store.SetPlant(plant);
  parts_.source.Start(
      plant.ports, [this](Finished&& reading) { Take(std::move(reading)); },
      [this](size_t port, const std::string& problem) { Problem(port, problem); });
}

void Collector::Replace(const Plant& plant) {
  // Stopped first, so that an index from the old plant is not looked up in the new port list.
  parts_.source.Stop();
  Start(plant);
}

void Collector::Stop() { parts_.source.Stop(); }

void Collector::Take(Finished&& reading) {
  // Copied under the lock, so that writing and publishing run without holding it.
  std::string site;
  std::string port;
  std::string prefix;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (reading.port >= ports_.size()) return;
    site = ports_[reading.port].site;
    port = ports_[reading.port].name.name;
    prefix = prefix_;
  }
  if (parts_.lines != nullptr) parts_.lines->Write(reading.record);
  // The record as JSON once, for the view and the broker alike; the record
  // itself goes on to the view.
  std::string json = RecordJson(reading.record);
  if (parts_.publisher != nullptr) {
    parts_.publisher->Publish(ReadingTopic(prefix, site, port, reading.target), json);
  }
  // Last, because the record and its JSON are moved away here.
  parts_.store.AddLocal(site, reading.tag, std::move(reading.record), std::move(json));
}

void Collector::Problem(size_t port, const std::string& problem) {
  std::string name;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (port >= ports_.size()) return;
    name = ports_[port].name.name;
  }
  if (problem.empty()) {
    parts_.log.Say(Priority::kNotice, name + ": reading again");
  } else {
    parts_.log.Say(Priority::kWarning, problem);
  }
}

}  // namespace hart::hartd
