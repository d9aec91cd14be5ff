// The collector and a real broker (Debian's mosquitto): readings arrive at
// a subscriber with the record's fields on their topics, retained; a broker
// that goes away and comes back loses nothing the queue held and the drops
// past its bound are counted; the last will says "offline" for a collector
// that was killed; a connection past descriptor 1023 and one over TLS.
#include "hartd/mqtt.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <mosquitto.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tests/hartd/broker.h"
#include "tests/hartd/hartd_rig.h"
#include "tests/support/child_process.h"
#include "tests/support/needs.h"
#include "tests/support/temp_dir.h"

namespace hart::hartd {
namespace {

using test::Child;

// A subscriber of the test's own, with a session the broker keeps across
// its restart (clean session off, QoS 1), as a historian subscribes.
class Subscriber {
 public:
  Subscriber(int port, const std::string& filter) {
    mosquitto_lib_init();
    mosq_ = mosquitto_new("hartd-test-subscriber", false, this);
    mosquitto_reconnect_delay_set(mosq_, 1, 1, false);
    mosquitto_connect_callback_set(mosq_, [](mosquitto* m, void* self, int rc) {
      if (rc == 0)
        mosquitto_subscribe(m, nullptr, static_cast<Subscriber*>(self)->filter_.c_str(), 1);
    });
    mosquitto_message_callback_set(mosq_, [](mosquitto*, void* self, const mosquitto_message* m) {
      auto* me = static_cast<Subscriber*>(self);
      std::lock_guard<std::mutex> lock(me->mutex_);
      me->messages_.push_back(
          {m->topic, std::string(static_cast<const char*>(m->payload),
                                 m->payloadlen > 0 ? static_cast<size_t>(m->payloadlen) : 0)});
    });
    filter_ = filter;
    mosquitto_connect(mosq_, "127.0.0.1", port, 30);
    mosquitto_loop_start(mosq_);
  }
  ~Subscriber() {
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, false);
    mosquitto_destroy(mosq_);
    mosquitto_lib_cleanup();
  }
  std::vector<std::pair<std::string, std::string>> Messages() {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }
  std::set<std::string> Payloads(const std::string& topic) {
    std::set<std::string> payloads;
    for (const auto& [t, p] : Messages()) {
      if (t == topic) payloads.insert(p);
    }
    return payloads;
  }

 private:
  mosquitto* mosq_ = nullptr;
  std::string filter_;
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> messages_;
};

BrokerSettings SettingsFor(const Broker& broker, size_t queueLimit) {
  BrokerSettings settings;
  std::string why;
  EXPECT_TRUE(ParseBrokerUrl(broker.Url(), settings, why)) << why;
  settings.queueLimit = queueLimit;
  return settings;
}

std::string Reading(int n) { return "{\"n\":" + std::to_string(n) + "}"; }

TEST(CollectorAndBroker, ABrokerThatComesBackGetsWhatTheQueueHeldAndTheDropsAreCounted) {
  Broker broker;
  Subscriber subscriber(broker.Port(), "hart/#");
  const std::string topic = "hart/lab/sim/0";
  const Log log(false);
  MqttPublisher publisher(SettingsFor(broker, 20), "c1", log);
  std::string why;
  ASSERT_TRUE(publisher.Start(why)) << why;
  ASSERT_TRUE(WaitFor([&] { return publisher.State().connected; }));
  for (int n = 0; n < 10; ++n) publisher.Publish(topic, Reading(n));
  ASSERT_TRUE(WaitFor(
      [&] { return subscriber.Payloads(topic).size() == 10 && publisher.State().queued == 0; }));

  broker.Stop();
  ASSERT_TRUE(WaitFor([&] { return !publisher.State().connected; }));
  // Thirty while it is away, twenty held: the oldest ten dropped, counted.
  for (int n = 10; n < 40; ++n) publisher.Publish(topic, Reading(n));
  EXPECT_EQ(publisher.State().queued, 20u);
  EXPECT_EQ(publisher.State().dropped, 10u);

  const auto back = std::chrono::steady_clock::now();
  ASSERT_TRUE(broker.Start());
  ASSERT_TRUE(WaitFor([&] { return subscriber.Payloads(topic).count(Reading(39)) == 1; }));
  const double resumedS =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - back).count();
  std::printf("[ INFO     ] publishing resumed %.2f s after the broker came back\n", resumedS);
  const std::set<std::string> got = subscriber.Payloads(topic);
  for (int n = 0; n < 40; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(got.count(Reading(n)), n >= 10 && n < 20 ? 0u : 1u);
  }
  EXPECT_TRUE(WaitFor([&] { return publisher.State().queued == 0; }));
  EXPECT_EQ(publisher.State().dropped, 10u);

  // The collector's own state: online on each connection, offline at its end.
  publisher.Stop(2000);
  ASSERT_TRUE(WaitFor([&] {
    const auto states = subscriber.Payloads("hart/status/c1");
    return states.count("offline") == 1;
  }));
  EXPECT_EQ(subscriber.Payloads("hart/status/c1").count("online"), 1u);
}

// A collector that reads a thousand HART-IP instruments holds a thousand
// sockets: the broker's connection, made (again) after them, is numbered
// past 1023, where select(2) cannot look.
TEST(CollectorAndBroker, AConnectionNumberedPastDescriptor1023IsServed) {
  Broker broker;
  Subscriber subscriber(broker.Port(), "hart/#");
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  const rlim_t wanted = 1200;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted) {
    GTEST_SKIP() << "no more than " << limit.rlim_max << " descriptors may be open here";
  }
  const rlimit before = limit;
  limit.rlim_cur = std::max<rlim_t>(limit.rlim_cur, wanted);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  std::vector<int> held;
  for (int fd = open("/dev/null", O_RDONLY | O_CLOEXEC); fd >= 0 && fd < 1100;
       fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) {
    held.push_back(fd);
  }
  ASSERT_GE(held.size(), 1000u);
  {
    const Log log(false);
    MqttPublisher publisher(SettingsFor(broker, 100), "many", log);
    std::string why;
    ASSERT_TRUE(publisher.Start(why)) << why;
    EXPECT_TRUE(WaitFor([&] { return publisher.State().connected; }, 10));
    for (int n = 0; n < 5; ++n) publisher.Publish("hart/lab/many/0", Reading(n));
    EXPECT_TRUE(WaitFor([&] { return subscriber.Payloads("hart/lab/many/0").size() == 5; }, 10));
    publisher.Stop(2000);
  }
  for (const int fd : held) close(fd);
  setrlimit(RLIMIT_NOFILE, &before);
}

// The broker over TLS (mqtts://): verified against the CA file, its name
// included; a broker the CA file does not vouch for gets nothing.
TEST(CollectorAndBroker, ReadingsGoOverTlsToABrokerTheCaFileVouchesFor) {
  HART_SKIP_WITHOUT("openssl");
  test::TempDir certs("hartd_tls");
  auto makeCertificate = [&certs](const std::string& name) {
    Child openssl({test::ToolPath("openssl"), "req", "-x509", "-newkey", "ec", "-pkeyopt",
                   "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj",
                   "/CN=hartd test broker", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
                   certs.File(name + ".key"), "-out", certs.File(name + ".pem")},
                  true);
    openssl.ReadAll();
    return openssl.Wait() == 0;
  };
  ASSERT_TRUE(makeCertificate("broker"));
  ASSERT_TRUE(makeCertificate("stranger"));
  const int tlsPort = test::FreeLoopbackPort();
  Broker broker("listener " + std::to_string(tlsPort) + " 127.0.0.1\ncertfile " +
                certs.File("broker.pem") + "\nkeyfile " + certs.File("broker.key") + "\n");
  ASSERT_TRUE(WaitFor([&] { return Accepts(tlsPort); }, 20));
  Subscriber subscriber(broker.Port(), "hart/#");
  auto settings = [&](const std::string& host, const std::string& ca) {
    BrokerSettings s;
    std::string why;
    EXPECT_TRUE(ParseBrokerUrl("mqtts://" + host + ":" + std::to_string(tlsPort), s, why)) << why;
    s.caFile = certs.File(ca);
    return s;
  };
  const Log log(false);
  // Refused: another CA; and the right CA for a name the certificate lacks
  // (it names the address only).
  MqttPublisher stranger(settings("127.0.0.1", "stranger.pem"), "stranger", log);
  MqttPublisher misnamed(settings("localhost", "broker.pem"), "misnamed", log);
  MqttPublisher publisher(settings("127.0.0.1", "broker.pem"), "tls", log);
  std::string why;
  ASSERT_TRUE(stranger.Start(why)) << why;
  ASSERT_TRUE(misnamed.Start(why)) << why;
  ASSERT_TRUE(publisher.Start(why)) << why;
  ASSERT_TRUE(WaitFor([&] { return publisher.State().connected; }, 10));
  for (int n = 0; n < 5; ++n) publisher.Publish("hart/lab/tls/0", Reading(n));
  EXPECT_TRUE(WaitFor([&] { return subscriber.Payloads("hart/lab/tls/0").size() == 5; }, 10));
  EXPECT_EQ(subscriber.Payloads("hart/status/tls").count("online"), 1u);
  EXPECT_FALSE(stranger.State().connected);
  EXPECT_FALSE(misnamed.State().connected);
  EXPECT_TRUE(subscriber.Payloads("hart/status/stranger").empty());
  EXPECT_TRUE(subscriber.Payloads("hart/status/misnamed").empty());
  publisher.Stop(2000);
  EXPECT_TRUE(
      WaitFor([&] { return subscriber.Payloads("hart/status/tls").count("offline") == 1; }));
}

// mosquitto_sub's output for `args`, at most `count` messages.
std::string Subscribe(const Broker& broker, std::vector<std::string> args) {
  std::vector<std::string> argv{test::ToolPath("mosquitto_sub"), "-h", "127.0.0.1", "-p",
                                std::to_string(broker.Port()),   "-W", "20"};
  argv.insert(argv.end(), args.begin(), args.end());
  Child sub(argv);
  const std::string out = sub.ReadAll();
  sub.Wait();
  return out;
}

TEST(CollectorAndBroker, HartdPublishesEachReadingRetainedAndItsLastWillSaysOffline) {
  Broker broker;
  Child hartd({HARTD_PATH, "--port", "sim", "--mqtt", broker.Url(), "--http", "127.0.0.1:0",
               "--collector", "e2e", "--interval", "0.5", "0"},
              true);
  ASSERT_TRUE(hartd.Started());
  ASSERT_EQ(hartd.ReadLine().substr(0, 17), "http://127.0.0.1:");

  // Two readings of the instrument on its topic: hartctl's record, every
  // field in its order.
  const std::string two = Subscribe(broker, {"-t", "hart/+/sim/+", "-v", "-C", "2"});
  const std::vector<std::string> fields = WatchFields();
  size_t lines = 0;
  for (size_t start = 0; start < two.size();) {
    const size_t end = two.find('\n', start);
    const std::string line = two.substr(start, end - start);
    start = end == std::string::npos ? two.size() : end + 1;
    ++lines;
    ASSERT_EQ(line.substr(0, 16), "hart/e2e/sim/0 {") << line;
    const auto record = nlohmann::ordered_json::parse(line.substr(15));
    std::vector<std::string> names;
    for (auto it = record.begin(); it != record.end(); ++it) names.push_back(it.key());
    EXPECT_EQ(names, fields);
    EXPECT_EQ(record["ok"], true);
    EXPECT_EQ(record["target"], "0");
    EXPECT_TRUE(record["pv"].is_number());
  }
  EXPECT_EQ(lines, 2u);
  // The last of them retained, for a subscriber that comes later.
  const std::string retained =
      Subscribe(broker, {"-t", "hart/e2e/sim/0", "--retained-only", "-C", "1"});
  EXPECT_EQ(retained.substr(0, 9), "{\"time\":\"");
  EXPECT_EQ(Subscribe(broker, {"-t", "hart/status/e2e", "-C", "1"}), "online\n");

  // Killed, it cannot say goodbye: the broker says it for it.
  Child watcher({test::ToolPath("mosquitto_sub"), "-h", "127.0.0.1", "-p",
                 std::to_string(broker.Port()), "-W", "30", "-t", "hart/status/e2e", "-C", "2"});
  // The retained "online" first, then what comes.
  ASSERT_EQ(watcher.ReadLine(), "online");
  hartd.Signal(SIGKILL);
  hartd.Wait();
  EXPECT_EQ(watcher.ReadLine(), "offline");
  watcher.Wait();

  // Ended in order, it says so itself.
  Child again({HARTD_PATH, "--port", "sim", "--mqtt", broker.Url(), "--http", "off", "--collector",
               "e2e", "0"});
  ASSERT_TRUE(WaitFor([&] {
    return Subscribe(broker, {"-t", "hart/status/e2e", "--retained-only", "-C", "1"}) == "online\n";
  }));
  again.Signal(SIGTERM);
  EXPECT_EQ(again.Wait(), -1);
  EXPECT_EQ(again.EndedBy(), SIGTERM);
  EXPECT_EQ(Subscribe(broker, {"-t", "hart/status/e2e", "--retained-only", "-C", "1"}),
            "offline\n");
}

TEST(CollectorAndBroker, TheViewOfOneCollectorShowsTheWholePlantFromTheBroker) {
  Broker broker;
  // One collector with a share of the plant, publishing only...
  Child north({HARTD_PATH, "--port", "sim", "--mqtt", broker.Url(), "--http", "off", "--collector",
               "north-1", "--site", "north", "--interval", "0.5", "0"});
  ASSERT_TRUE(north.Started());
  // ...and another with its own share, whose view shows both.
  const std::string plant = broker.Dir().File("south.toml");
  std::ofstream(plant) << "collector = \"south-1\"\nsite = \"south\"\ninterval = 0.5\n"
                       << "[[port]]\nport = \"sim\"\ninstrument = [{ address = 1 }]\n"
                       << "[mqtt]\nbroker = \"" << broker.Url() << "\"\n"
                       << "[web]\nlisten = \"127.0.0.1:0\"\nsource = \"broker\"\n";
  Child south({HARTD_PATH, "--plant", plant});
  ASSERT_TRUE(south.Started());
  const std::string url = south.ReadLine();
  ASSERT_GT(WebViewPort(url), 0) << url;
  WebPeer web(WebViewPort(url));
  nlohmann::json view;
  ASSERT_TRUE(WaitFor([&] {
    view = web.Json("/api/plant");
    return view.is_object() && view["view"] == "broker" && view["rows"].size() == 2 &&
           !view["rows"][0]["good"].is_null() && !view["rows"][1]["good"].is_null();
  })) << view.dump();
  // By key: north first; each marked with the collector that read it.
  EXPECT_EQ(view["rows"][0]["site"], "north");
  EXPECT_EQ(view["rows"][0]["collector"], "north-1");
  EXPECT_EQ(view["rows"][0]["online"], true);
  EXPECT_EQ(view["rows"][1]["site"], "south");
  EXPECT_EQ(view["rows"][1]["collector"], "south-1");
  EXPECT_EQ(view["rows"][1]["tag"], "TT-202");  // its own instrument lends its tag
  const nlohmann::json readings = web.Json("/api/readings");
  ASSERT_EQ(readings.size(), 2u);
  EXPECT_EQ(readings[0]["target"], "0");
  EXPECT_EQ(readings[1]["target"], "1");
  // Its metrics are its own share only: each instrument counted once.
  const std::string metrics = web.Get("/metrics")->body;
  EXPECT_EQ(metrics.find("site=\"north\""), std::string::npos);
  EXPECT_NE(metrics.find("site=\"south\""), std::string::npos);

  // The other collector gone: its instruments marked so.
  north.Signal(SIGTERM);
  north.Wait();
  EXPECT_TRUE(WaitFor([&] {
    view = web.Json("/api/plant");
    return view.is_object() && view["rows"].size() == 2 && view["rows"][0]["online"] == false;
  })) << view.dump();
}

}  // namespace
}  // namespace hart::hartd
