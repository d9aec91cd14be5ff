// The collector's link to an MQTT broker, through libmosquitto (MQTT 5).
//
// Readings are published in the order they were taken, each on its
// instrument's topic (hartd/topics.h), retained, at the QoS the plant asks
// (1 by default), with the user property "collector" naming who took it and
// the content type application/json. While the broker is away they wait in
// a bounded queue; when it is full the oldest is dropped and counted. The
// collector's state is retained on its status topic: "online" on every
// connection, "offline" when it ends, and "offline" as its last will, which
// the broker publishes when the collector is lost (killed, cut off).
//
// libmosquitto's own thread (mosquitto_loop_start) keeps the connection: it
// reads, writes, keeps it alive and connects again, 1 second after a loss
// and then every 2 seconds at most, so publishing resumes within a few
// seconds of the broker coming back. A thread of this class hands the queue
// over, at most kInFlight readings unacknowledged at a time, so that a queue
// held while the broker is away stays in this class's bound and drops
// oldest first. Handing over from one thread keeps the readings in order,
// and no lock of ours is ever held while libmosquitto runs.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hartd/metrics.h"
#include "hartd/plant.h"
#include "hartd/service.h"

struct mosquitto;

namespace hart::hartd {

class MqttPublisher {
 public:
  // A message of the broker the view subscribed to: its topic, its payload
  // and the collector that published it ("" when it did not say).
  using OnMessage = std::function<void(const std::string& topic, const std::string& payload,
                                       const std::string& collector)>;

  MqttPublisher(BrokerSettings broker, std::string collector, const Log& log);
  ~MqttPublisher();
  MqttPublisher(const MqttPublisher&) = delete;
  MqttPublisher& operator=(const MqttPublisher&) = delete;

  // Before Start: the topic filters to subscribe to on every connection,
  // and what takes their messages (from libmosquitto's thread).
  void Subscribe(std::vector<std::string> filters, OnMessage onMessage);
  // Reads the credentials, sets up TLS and starts connecting, in the
  // background: a broker that is not there yet is tried again and again.
  // False, with why, when the settings cannot be used (a credentials file
  // that others may read, a CA file that cannot be loaded).
  bool Start(std::string& whyNot);
  // Queues a reading for `topic`.
  void Publish(std::string topic, std::string payload);
  // Publishes "offline", waits at most `waitMs` for it and the queue to be
  // taken, then disconnects. What is still queued is said and lost.
  void Stop(int waitMs);

  PublisherState State() const;
  const std::string& StatusTopicName() const { return statusTopic_; }

  // Readings handed to libmosquitto and not yet acknowledged, at most.
  static constexpr size_t kInFlight = 100;

 private:
  struct Message {
    std::string topic;
    std::string payload;
  };
  friend struct MqttCallbacks;  // libmosquitto's callbacks, in its thread
  void Connected(int rc);
  void Disconnected(int rc);
  void Acknowledged(int mid);
  void LibraryLog(int level, const char* text);
  void HandOver();  // the thread that hands the queue to libmosquitto

  const BrokerSettings broker_;
  const std::string collector_;
  const Log& log_;
  const std::string statusTopic_;
  mosquitto* mosq_ = nullptr;
  std::vector<std::string> filters_;
  OnMessage onMessage_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Message> queue_;
  std::set<int> inFlight_;  // message ids handed over, not acknowledged
  std::set<int> early_;     // acknowledged before their hand-over was noted
  bool handing_ = false;    // a hand-over is under way
  int statusMid_ = -1;
  bool statusAcknowledged_ = false;
  bool connected_ = false;
  bool everConnected_ = false;
  bool stopping_ = false;
  bool draining_ = false;  // Stop waits for the queue to be taken
  uint64_t dropped_ = 0;
  uint64_t published_ = 0;
  std::string lastLibraryError_;
  std::thread handOver_;
  bool started_ = false;
};

}  // namespace hart::hartd
