#include "hartd/mqtt.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "hartd/credentials.h"
#include "hartd/topics.h"

namespace hart::hartd {

namespace {

constexpr int kKeepAliveS = 30;
// The delay before connecting again after a loss, doubled up to the most.
constexpr unsigned kReconnectFirstS = 1;
constexpr unsigned kReconnectMostS = 2;
constexpr const char* kOnline = "online";
constexpr const char* kOffline = "offline";

std::string Words(int rc) { return mosquitto_strerror(rc); }

}  // namespace

struct MqttCallbacks {
  static void Connect(mosquitto*, void* self, int rc, int, const mosquitto_property*) {
    static_cast<MqttPublisher*>(self)->Connected(rc);
  }
  static void Disconnect(mosquitto*, void* self, int rc, const mosquitto_property*) {
    static_cast<MqttPublisher*>(self)->Disconnected(rc);
  }
  static void Publish(mosquitto*, void* self, int mid, int, const mosquitto_property*) {
    static_cast<MqttPublisher*>(self)->Acknowledged(mid);
  }
  static void Message(mosquitto*, void* self, const mosquitto_message* message,
                      const mosquitto_property* properties) {
    auto* publisher = static_cast<MqttPublisher*>(self);
    if (!publisher->onMessage_ || message == nullptr || message->topic == nullptr) return;
    std::string collector;
    // Every user property in turn: from the list's start, then past the last found.
    const mosquitto_property* at = properties;
    for (bool first = true; at != nullptr; first = false) {
      char* name = nullptr;
      char* value = nullptr;
      at = mosquitto_property_read_string_pair(at, MQTT_PROP_USER_PROPERTY, &name, &value, !first);
      if (at != nullptr && name != nullptr && value != nullptr &&
          std::string(name) == "collector") {
        collector = value;
      }
      free(name);
      free(value);
    }
    std::string payload;
    if (message->payload != nullptr && message->payloadlen > 0) {
      payload.assign(static_cast<const char*>(message->payload),
                     static_cast<size_t>(message->payloadlen));
    }
    publisher->onMessage_(message->topic, payload, collector);
  }
  static void Log(mosquitto*, void* self, int level, const char* text) {
    static_cast<MqttPublisher*>(self)->LibraryLog(level, text);
  }
};

MqttPublisher::MqttPublisher(BrokerSettings broker, std::string collector, const Log& log)
    : broker_(std::move(broker)),
      collector_(std::move(collector)),
      log_(log),
      statusTopic_(StatusTopic(broker_.prefix, collector_)) {
  mosquitto_lib_init();
}

MqttPublisher::~MqttPublisher() {
  Stop(0);
  if (mosq_ != nullptr) mosquitto_destroy(mosq_);
  mosquitto_lib_cleanup();
}

void MqttPublisher::Subscribe(std::vector<std::string> filters, OnMessage onMessage) {
  filters_ = std::move(filters);
  onMessage_ = std::move(onMessage);
}

bool MqttPublisher::Start(std::string& whyNot) {
  const std::string clientId = "hartd-" + collector_;
  mosq_ = mosquitto_new(clientId.c_str(), true, this);
  if (mosq_ == nullptr) {
    whyNot = "the MQTT client cannot be made (no memory)";
    return false;
  }
  mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
  mosquitto_int_option(mosq_, MOSQ_OPT_SEND_MAXIMUM, static_cast<int>(kInFlight));
  mosquitto_reconnect_delay_set(mosq_, kReconnectFirstS, kReconnectMostS, true);
  // The broker says "offline" for a collector it loses.
  int rc = mosquitto_will_set_v5(mosq_, statusTopic_.c_str(), static_cast<int>(strlen(kOffline)),
                                 kOffline, 1, true, nullptr);
  if (rc != MOSQ_ERR_SUCCESS) {
    whyNot = "the status topic " + statusTopic_ + " cannot be the last will: " + Words(rc);
    return false;
  }
  if (!broker_.credentialsFile.empty()) {
    Credentials credentials;
    if (!ReadCredentials(broker_.credentialsFile, credentials, whyNot)) return false;
    // libmosquitto keeps its own copy, to log in again on every connection.
    rc = mosquitto_username_pw_set(mosq_, credentials.user.c_str(), credentials.password.c_str());
    credentials.Wipe();
    if (rc != MOSQ_ERR_SUCCESS) {
      whyNot = "the credentials of " + broker_.credentialsFile + " cannot be used: " + Words(rc);
      return false;
    }
  }
  if (broker_.tls) {
    // The peer is verified, its name included: against the CA file when
    // one is given, against the system's certificate store otherwise.
    if (broker_.caFile.empty()) {
      mosquitto_int_option(mosq_, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
      rc = mosquitto_tls_set(mosq_, nullptr, "/etc/ssl/certs", nullptr, nullptr, nullptr);
    } else {
      rc = mosquitto_tls_set(mosq_, broker_.caFile.c_str(), nullptr, nullptr, nullptr, nullptr);
    }
    if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_tls_opts_set(mosq_, 1, "tlsv1.2", nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
      whyNot = "TLS for " + broker_.url + " cannot be set up" +
               (broker_.caFile.empty() ? "" : " with the CA file " + broker_.caFile) + ": " +
               Words(rc);
      return false;
    }
  }
  mosquitto_connect_v5_callback_set(mosq_, &MqttCallbacks::Connect);
  mosquitto_disconnect_v5_callback_set(mosq_, &MqttCallbacks::Disconnect);
  mosquitto_publish_v5_callback_set(mosq_, &MqttCallbacks::Publish);
  mosquitto_message_v5_callback_set(mosq_, &MqttCallbacks::Message);
  mosquitto_log_callback_set(mosq_, &MqttCallbacks::Log);
  rc = mosquitto_connect_async(mosq_, broker_.host.c_str(), broker_.port, kKeepAliveS);
  if (rc != MOSQ_ERR_SUCCESS) {
    // Not there yet (or its name not known yet): the loop tries again.
    log_.Say(Priority::kWarning,
             "broker " + broker_.url + ": " +
                 (rc == MOSQ_ERR_ERRNO ? std::string(strerror(errno)) : Words(rc)) +
                 "; trying again");
  }
  rc = mosquitto_loop_start(mosq_);
  if (rc != MOSQ_ERR_SUCCESS) {
    whyNot = "the MQTT client's thread cannot start: " + Words(rc);
    return false;
  }
  started_ = true;
  handOver_ = std::thread([this] { HandOver(); });
  return true;
}

void MqttPublisher::Connected(int rc) {
  if (rc != 0) {
    log_.Say(Priority::kError,
             "broker " + broker_.url + " refused the connection: " + mosquitto_reason_string(rc));
    return;
  }
  // Our state first, then whatever waited.
  int mid = 0;
  mosquitto_publish_v5(mosq_, &mid, statusTopic_.c_str(), static_cast<int>(strlen(kOnline)),
                       kOnline, 1, true, nullptr);
  for (const std::string& filter : filters_) {
    mosquitto_subscribe_v5(mosq_, nullptr, filter.c_str(), 1, 0, nullptr);
  }
  size_t waiting = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    connected_ = true;
    everConnected_ = true;
    lastLibraryError_.clear();
    waiting = queue_.size() + inFlight_.size();
  }
  wake_.notify_all();
  log_.Say(Priority::kNotice,
           "connected to the broker " + broker_.url +
               (waiting > 0 ? "; " + std::to_string(waiting) + " readings waited for it" : ""));
}

void MqttPublisher::Disconnected(int rc) {
  size_t waiting = 0;
  bool was = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    was = connected_;
    connected_ = false;
    // A QoS 0 message not written yet is gone with the connection;
    // libmosquitto sends those of QoS 1 and 2 again on the next one.
    if (broker_.qos == 0) inFlight_.clear();
    waiting = queue_.size() + inFlight_.size();
  }
  if (was && !stopping_) {
    log_.Say(Priority::kWarning,
             "lost the broker " + broker_.url + " (" + Words(rc) + "); " + std::to_string(waiting) +
                 " readings wait, the oldest dropped past " + std::to_string(broker_.queueLimit));
  }
}

void MqttPublisher::Acknowledged(int mid) {
  // The hand-over waits for an acknowledgement only while kInFlight are
  // unacknowledged, and Stop while it drains the queue: the others wake
  // nobody (at thousands of readings a second, a wake-up each is most of
  // what publishing costs).
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (mid == statusMid_) {
      statusAcknowledged_ = true;
      wake = true;
    } else if (inFlight_.erase(mid) > 0) {
      ++published_;
      wake = draining_ || inFlight_.size() + 1 == kInFlight;
    } else if (handing_) {
      // Its hand-over has not returned its id yet.
      early_.insert(mid);
    }
  }
  if (wake) wake_.notify_all();
}

void MqttPublisher::LibraryLog(int level, const char* text) {
  if ((level & (MOSQ_LOG_ERR | MOSQ_LOG_WARNING)) == 0 || text == nullptr) return;
  {
    // Once, not at every attempt to connect again.
    std::lock_guard<std::mutex> lock(mutex_);
    if (lastLibraryError_ == text) return;
    lastLibraryError_ = text;
  }
  log_.Say(Priority::kWarning, "broker " + broker_.url + ": " + text);
}

void MqttPublisher::Publish(std::string topic, std::string payload) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    while (!queue_.empty() && queue_.size() + inFlight_.size() >= broker_.queueLimit) {
      queue_.pop_front();
      ++dropped_;
    }
    // The hand-over waits for a reading only when the queue is empty.
    wake = queue_.empty();
    queue_.push_back(Message{std::move(topic), std::move(payload)});
  }
  if (wake) wake_.notify_all();
}

void MqttPublisher::HandOver() {
  mosquitto_property* properties = nullptr;
  mosquitto_property_add_string_pair(&properties, MQTT_PROP_USER_PROPERTY, "collector",
                                     collector_.c_str());
  mosquitto_property_add_string(&properties, MQTT_PROP_CONTENT_TYPE, "application/json");
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] {
      return stopping_ || (connected_ && !queue_.empty() && inFlight_.size() < kInFlight);
    });
    if (stopping_ && (!connected_ || queue_.empty())) break;
    if (!connected_ || queue_.empty() || inFlight_.size() >= kInFlight) {
      // Stopping with readings left: they go while the time allows.
      wake_.wait_for(lock, std::chrono::milliseconds(50));
      continue;
    }
    Message message = std::move(queue_.front());
    queue_.pop_front();
    handing_ = true;
    lock.unlock();
    int mid = 0;
    const int rc = mosquitto_publish_v5(mosq_, &mid, message.topic.c_str(),
                                        static_cast<int>(message.payload.size()),
                                        message.payload.data(), broker_.qos, true, properties);
    lock.lock();
    handing_ = false;
    if (rc == MOSQ_ERR_SUCCESS) {
      if (early_.count(mid) > 0) {
        ++published_;
      } else {
        inFlight_.insert(mid);
      }
      early_.clear();
    } else if (rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_LOST) {
      // Back where it was, until the next connection.
      queue_.push_front(std::move(message));
      connected_ = false;
    } else {
      // A reading the broker can never take (too large, a bad topic):
      // dropped, said once.
      ++dropped_;
      lock.unlock();
      log_.Say(Priority::kError,
               "a reading for " + message.topic + " cannot be published: " + Words(rc));
      lock.lock();
    }
  }
  lock.unlock();
  mosquitto_property_free_all(&properties);
}

void MqttPublisher::Stop(int waitMs) {
  if (!started_) return;
  started_ = false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // What is queued goes first, while the time allows.
    draining_ = true;
    wake_.wait_until(lock, until,
                     [this] { return !connected_ || (queue_.empty() && inFlight_.empty()); });
    stopping_ = true;
  }
  wake_.notify_all();
  handOver_.join();
  bool connected = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    connected = connected_;
  }
  if (connected) {
    int mid = 0;
    {
      // Its acknowledgement may come before the id is noted.
      std::lock_guard<std::mutex> lock(mutex_);
      handing_ = true;
    }
    const int rc =
        mosquitto_publish_v5(mosq_, &mid, statusTopic_.c_str(), static_cast<int>(strlen(kOffline)),
                             kOffline, 1, true, nullptr);
    std::unique_lock<std::mutex> lock(mutex_);
    handing_ = false;
    if (rc == MOSQ_ERR_SUCCESS) {
      statusMid_ = mid;
      statusAcknowledged_ = early_.count(mid) != 0;
      wake_.wait_until(lock, until + std::chrono::milliseconds(1000),
                       [this] { return statusAcknowledged_ || !connected_; });
    }
  }
  mosquitto_disconnect_v5(mosq_, MQTT_RC_NORMAL_DISCONNECTION, nullptr);
  mosquitto_loop_stop(mosq_, false);
  std::lock_guard<std::mutex> lock(mutex_);
  const size_t lost = queue_.size() + inFlight_.size();
  if (lost > 0) {
    log_.Say(Priority::kWarning, std::to_string(lost) + " readings were not published before " +
                                     "the end (broker " + broker_.url + ")");
  }
}

PublisherState MqttPublisher::State() const {
  std::lock_guard<std::mutex> lock(mutex_);
  PublisherState state;
  state.configured = true;
  state.connected = connected_;
  state.queued = queue_.size() + inFlight_.size();
  state.dropped = dropped_;
  state.published = published_;
  return state;
}

}  // namespace hart::hartd
