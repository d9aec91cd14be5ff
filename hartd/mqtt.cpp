#include "hartd/mqtt.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "hartd/credentials.h"
#include "hartd/topics.h"

namespace hart::hartd {

namespace {

constexpr int kKeepAliveS = 30;
// The delay before connecting again: after a loss, then after each attempt
// that failed.
constexpr auto kReconnectFirst = std::chrono::seconds(1);
constexpr auto kReconnectThen = std::chrono::seconds(2);
// How often libmosquitto looks after the keep-alive.
constexpr auto kHousekeeping = std::chrono::seconds(1);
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
  mosquitto_property_free_all(&properties_);
  if (bell_ >= 0) close(bell_);
  mosquitto_lib_cleanup();
}

void MqttPublisher::Subscribe(std::vector<std::string> filters, OnMessage onMessage) {
  filters_ = std::move(filters);
  onMessage_ = std::move(onMessage);
}

bool MqttPublisher::Start(std::string& whyNot) {
  const std::string clientId = "hartd-" + collector_;
  mosq_ = mosquitto_new(clientId.c_str(), true, this);
  bell_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (mosq_ == nullptr || bell_ < 0) {
    whyNot = "the MQTT client cannot be made: " + std::string(strerror(errno));
    return false;
  }
  mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
  mosquitto_int_option(mosq_, MOSQ_OPT_SEND_MAXIMUM, static_cast<int>(kInFlight));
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
  mosquitto_property_add_string_pair(&properties_, MQTT_PROP_USER_PROPERTY, "collector",
                                     collector_.c_str());
  mosquitto_property_add_string(&properties_, MQTT_PROP_CONTENT_TYPE, "application/json");
  mosquitto_connect_v5_callback_set(mosq_, &MqttCallbacks::Connect);
  mosquitto_disconnect_v5_callback_set(mosq_, &MqttCallbacks::Disconnect);
  mosquitto_publish_v5_callback_set(mosq_, &MqttCallbacks::Publish);
  mosquitto_message_v5_callback_set(mosq_, &MqttCallbacks::Message);
  mosquitto_log_callback_set(mosq_, &MqttCallbacks::Log);
  // Connecting goes on in the connection's thread, which owns the client
  // from here on.
  rc = mosquitto_connect_async(mosq_, broker_.host.c_str(), broker_.port, kKeepAliveS);
  if (rc != MOSQ_ERR_SUCCESS) {
    // Not there yet (or its name not known yet): the thread tries again.
    log_.Say(Priority::kWarning,
             "broker " + broker_.url + ": " +
                 (rc == MOSQ_ERR_ERRNO ? std::string(strerror(errno)) : Words(rc)) +
                 "; trying again");
  }
  started_ = true;
  thread_ = std::thread([this] { Run(); });
  return true;
}

void MqttPublisher::Connected(int rc) {
  if (rc != 0) {
    log_.Say(Priority::kError,
             "broker " + broker_.url + " refused the connection: " + mosquitto_reason_string(rc));
    return;
  }
  reconnects_ = 0;
  // libmosquitto writes a line of its log for every message it sends and
  // every acknowledgement, formatted whether it is wanted or not, as long
  // as anyone listens: once connected nobody does. What goes wrong from here
  // on is told by the disconnection.
  mosquitto_log_callback_set(mosq_, nullptr);
  // Our state first, then whatever waited (this is a callback: libmosquitto
  // writes them once it returns).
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
    said_.clear();
    waiting = queue_.size() + inFlight_.size();
  }
  log_.Say(Priority::kNotice,
           "connected to the broker " + broker_.url +
               (waiting > 0 ? "; " + std::to_string(waiting) + " readings waited for it" : ""));
}

void MqttPublisher::Disconnected(int rc) {
  // What keeps the next connection from being made is heard again.
  mosquitto_log_callback_set(mosq_, &MqttCallbacks::Log);
  size_t waiting = 0;
  bool was = false;
  bool stopping = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    was = connected_;
    stopping = stopping_;
    connected_ = false;
    // A QoS 0 message not written yet is gone with the connection;
    // libmosquitto sends those of QoS 1 and 2 again on the next one.
    if (broker_.qos == 0) inFlight_.clear();
    waiting = queue_.size() + inFlight_.size();
  }
  if (was && !stopping) {
    log_.Say(Priority::kWarning,
             "lost the broker " + broker_.url + " (" + Words(rc) + "); " + std::to_string(waiting) +
                 " readings wait, the oldest dropped past " + std::to_string(broker_.queueLimit));
  }
}

void MqttPublisher::Acknowledged(int mid) {
  if (mid == statusMid_) {
    statusAcknowledged_ = true;
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (inFlight_.erase(mid) > 0) {
    ++published_;
  } else if (handing_) {
    // A QoS 0 message is "acknowledged" once written, before its publish
    // call has returned its id.
    early_.insert(mid);
  }
}

void MqttPublisher::LibraryLog(int level, const char* text) {
  if ((level & (MOSQ_LOG_ERR | MOSQ_LOG_WARNING)) == 0 || text == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A few kinds at most; a bound all the same.
    if (said_.size() >= 32) said_.clear();
    if (!said_.insert(text).second) return;
  }
  log_.Say(Priority::kWarning, "broker " + broker_.url + ": " + text);
}

void MqttPublisher::Ring() {
  const uint64_t one = 1;
  (void)!write(bell_, &one, sizeof one);
}

void MqttPublisher::Publish(std::string topic, std::string payload) {
  bool ring = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    while (!queue_.empty() && queue_.size() + inFlight_.size() >= broker_.queueLimit) {
      queue_.pop_front();
      ++dropped_;
    }
    queue_.push_back(Message{std::move(topic), std::move(payload)});
    // The thread looks at the queue again by itself while readings come
    // steadily; it is rung only out of a wait for them.
    ring = waitingForReadings_;
    waitingForReadings_ = false;
  }
  if (ring) Ring();
}

void MqttPublisher::HandOver() {
  for (;;) {
    Message message;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!connected_ || queue_.empty() || inFlight_.size() >= kInFlight) return;
      message = std::move(queue_.front());
      queue_.pop_front();
    }
    int mid = 0;
    handing_ = true;
    early_.clear();
    const int rc = mosquitto_publish_v5(mosq_, &mid, message.topic.c_str(),
                                        static_cast<int>(message.payload.size()),
                                        message.payload.data(), broker_.qos, true, properties_);
    handing_ = false;
    // A message of QoS 1 or 2 that the connection could not take at once
    // (it went meanwhile) is libmosquitto's all the same: it is sent again
    // on the next connection. One of QoS 0 waits in the queue for it.
    const bool lostWithTheConnection =
        rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_LOST || rc == MOSQ_ERR_ERRNO;
    std::unique_lock<std::mutex> lock(mutex_);
    if (rc == MOSQ_ERR_SUCCESS || (lostWithTheConnection && broker_.qos > 0)) {
      if (early_.count(mid) > 0) {
        ++published_;
      } else {
        inFlight_.insert(mid);
      }
      if (rc != MOSQ_ERR_SUCCESS) return;
    } else if (lostWithTheConnection) {
      queue_.push_front(std::move(message));
      return;
    } else {
      // A reading the broker can never take (too large, a bad topic):
      // dropped, said.
      ++dropped_;
      lock.unlock();
      log_.Say(Priority::kError,
               "a reading for " + message.topic + " cannot be published: " + Words(rc));
    }
  }
}

void MqttPublisher::Serve(Time until) {
  pollfd fds[2] = {{bell_, POLLIN, 0}, {broken_ ? -1 : mosquitto_socket(mosq_), POLLIN, 0}};
  const bool socket = fds[1].fd >= 0;
  if (socket && mosquitto_want_write(mosq_)) fds[1].events |= POLLOUT;
  const auto left = until - std::chrono::steady_clock::now();
  const int timeoutMs =
      left <= std::chrono::steady_clock::duration::zero()
          ? 0
          : static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
  const int ready = poll(fds, socket ? 2 : 1, timeoutMs);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    waitingForReadings_ = false;
  }
  if (ready <= 0) return;
  if ((fds[0].revents & POLLIN) != 0) {
    uint64_t rings = 0;
    (void)!read(bell_, &rings, sizeof rings);
  }
  if (!socket) return;
  const short got = fds[1].revents;
  int rc = MOSQ_ERR_SUCCESS;
  if ((got & (POLLIN | POLLERR | POLLHUP)) != 0) rc = mosquitto_loop_read(mosq_, 1);
  if (rc == MOSQ_ERR_SUCCESS && (got & POLLOUT) != 0 && mosquitto_socket(mosq_) >= 0) {
    // A TLS handshake under way goes on through the read side, whichever
    // way it waits.
    if (broker_.tls) rc = mosquitto_loop_read(mosq_, 1);
    if (rc == MOSQ_ERR_SUCCESS && mosquitto_socket(mosq_) >= 0) rc = mosquitto_loop_write(mosq_, 1);
  }
  // libmosquitto closes the socket of a connection that failed, but for a
  // TLS handshake that failed.
  if (rc != MOSQ_ERR_SUCCESS && mosquitto_socket(mosq_) >= 0) broken_ = true;
}

void MqttPublisher::SayOffline(Time until) {
  int mid = 0;
  handing_ = true;
  early_.clear();
  const int rc =
      mosquitto_publish_v5(mosq_, &mid, statusTopic_.c_str(), static_cast<int>(strlen(kOffline)),
                           kOffline, 1, true, nullptr);
  handing_ = false;
  if (rc != MOSQ_ERR_SUCCESS) return;
  statusMid_ = mid;
  statusAcknowledged_ = false;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!connected_) return;
    }
    if (statusAcknowledged_ || std::chrono::steady_clock::now() >= until) return;
    Serve(until);
  }
}

void MqttPublisher::Run() {
  using std::chrono::steady_clock;
  Time nextHousekeeping = steady_clock::now() + kHousekeeping;
  Time nextBatch{};  // readings that come steadily are handed over no sooner
  Time reconnectAt{};
  bool reconnectPlanned = false;
  for (;;) {
    const Time now = steady_clock::now();
    if (mosquitto_socket(mosq_) < 0 || broken_) {
      // No connection, not even one under way: another attempt, after a
      // pause.
      if (!reconnectPlanned) {
        reconnectAt = now + (reconnects_ == 0 ? kReconnectFirst : kReconnectThen);
        ++reconnects_;
        reconnectPlanned = true;
      } else if (now >= reconnectAt) {
        reconnectPlanned = false;
        bool stopping = false;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          stopping = stopping_;
        }
        if (!stopping) {
          // Closes a broken connection's socket first.
          broken_ = false;
          const int rc = mosquitto_reconnect_async(mosq_);
          if (rc != MOSQ_ERR_SUCCESS) {
            const std::string why = rc == MOSQ_ERR_ERRNO ? std::string(strerror(errno)) : Words(rc);
            LibraryLog(MOSQ_LOG_WARNING, (why + "; trying again").c_str());
          }
        }
        continue;
      }
    } else {
      reconnectPlanned = false;
    }
    if (now >= nextHousekeeping) {
      mosquitto_loop_misc(mosq_);
      nextHousekeeping = now + kHousekeeping;
    }

    bool stopping = false, drained = false, connected = false, handOver = false;
    Time stopBy{};
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping = stopping_;
      stopBy = stopBy_;
      connected = connected_;
      drained = queue_.empty() && inFlight_.empty();
      handOver = connected_ && !queue_.empty() && inFlight_.size() < kInFlight &&
                 (stopping_ || now >= nextBatch);
    }
    // At the end, what is queued goes first, while the time allows.
    if (stopping && (!connected || drained || now >= stopBy)) break;
    if (handOver) {
      HandOver();
      nextBatch = now + std::chrono::milliseconds(kBatchMs);
    }

    Time until = nextHousekeeping;
    if (reconnectPlanned) until = std::min(until, reconnectAt);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) {
        until = std::min(until, stopBy_);
      } else if (!queue_.empty()) {
        if (connected_ && inFlight_.size() < kInFlight) until = std::min(until, nextBatch);
        // Otherwise the connection or an acknowledgement makes room.
      } else if (now < nextBatch) {
        // More may come for the next batch: looked at then, unrung.
        until = std::min(until, nextBatch);
      } else {
        waitingForReadings_ = true;
      }
    }
    Serve(until);
  }

  bool connected = false;
  Time stopBy{};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    connected = connected_;
    stopBy = stopBy_;
  }
  if (connected) SayOffline(stopBy + std::chrono::milliseconds(1000));
  mosquitto_disconnect_v5(mosq_, MQTT_RC_NORMAL_DISCONNECTION, nullptr);
  if (mosquitto_socket(mosq_) >= 0 && mosquitto_want_write(mosq_)) mosquitto_loop_write(mosq_, 1);
}

void MqttPublisher::Stop(int waitMs) {
  if (!started_) return;
  started_ = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    stopBy_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  }
  Ring();
  thread_.join();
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
