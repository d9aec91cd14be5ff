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
// One thread of this class keeps the connection: it waits on the broker's
// socket with poll(2) and drives libmosquitto from there (reads, writes,
// keep-alive, TLS), connecting again 1 second after a loss and then every
// 2 seconds, so publishing resumes within a few seconds of the broker
// coming back. libmosquitto's own loop is not used: it waits with
// select(2), which cannot take a descriptor numbered past 1023 — the
// number a connection made again gets in a collector that holds a
// thousand HART-IP sessions — and it wakes for every message.
//
// The readings are handed over in batches, at most every kBatchMs while
// they come steadily, at most kInFlight unacknowledged at a time, so that
// the thread wakes at most about a hundred times a second however many readings
// there are, and a queue held while the broker is away stays in this
// class's bound and drops oldest first. Handing over from one thread keeps
// the readings in order; every call into libmosquitto is made from it, and
// no lock of ours is held while libmosquitto runs.
#pragma once

#include <chrono>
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
struct mqtt5__property;  // libmosquitto's mosquitto_property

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
  // How long readings that come steadily gather before they are handed over.
  static constexpr int kBatchMs = 10;

 private:
  using Time = std::chrono::steady_clock::time_point;
  struct Message {
    std::string topic;
    std::string payload;
  };
  friend struct MqttCallbacks;  // libmosquitto's callbacks, in the connection's thread
  void Connected(int rc);
  void Disconnected(int rc);
  void Acknowledged(int mid);
  void LibraryLog(int level, const char* text);

  void Run();  // the connection's thread
  // Hands queued readings to libmosquitto while there is room in flight.
  void HandOver();
  // Says "offline" and waits for its acknowledgement until `until`.
  void SayOffline(Time until);
  // Waits on the socket and the bell until `until` at the latest, and
  // gives libmosquitto what came.
  void Serve(Time until);
  void Ring();

  const BrokerSettings broker_;
  const std::string collector_;
  const Log& log_;
  const std::string statusTopic_;
  mosquitto* mosq_ = nullptr;
  std::vector<std::string> filters_;
  OnMessage onMessage_;
  int bell_ = -1;                          // an eventfd: readings came, or the end
  mqtt5__property* properties_ = nullptr;  // of every reading's message

  // The connection's thread's own.
  std::set<int> early_;   // acknowledged before their hand-over was noted
  bool handing_ = false;  // a publish call is under way
  int statusMid_ = -1;
  bool statusAcknowledged_ = false;
  unsigned reconnects_ = 0;  // since the last connection
  // The connection failed where libmosquitto keeps its socket (a TLS
  // handshake refused): it is made anew, after the pause.
  bool broken_ = false;

  // Shared with the readings' threads and State().
  mutable std::mutex mutex_;
  std::deque<Message> queue_;
  std::set<int> inFlight_;  // message ids handed over, not acknowledged
  bool connected_ = false;
  bool waitingForReadings_ = false;  // the thread sleeps until the bell rings
  bool stopping_ = false;
  Time stopBy_{};  // the end: what is queued goes until then
  uint64_t dropped_ = 0;
  uint64_t published_ = 0;
  // libmosquitto's warnings said since the last connection: each once,
  // not at every attempt to connect again.
  std::set<std::string> said_;

  std::thread thread_;
  bool started_ = false;
};

}  // namespace hart::hartd
