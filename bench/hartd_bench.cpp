// hartd at plant scale, in real time: three collectors, each reading 1,000
// HART-IP instruments (the simulator's servers in this process, one
// instrument each, on a few threads of their own) twice a second, all
// publishing into one mosquitto that the benchmark starts on a free
// loopback port. A subscriber of its own, at QoS 1, counts what arrives.
//
//   received  readings per second at the subscriber in the sustained
//             window (the goal: every reading, 2 a second from each
//             instrument)
//   lost      readings the collectors took that the subscriber never saw,
//             counted once every collector has ended and given account of
//             what it took (the goal: 0)
//   CPU       each collector's CPU in the sustained window, in % of one
//             core (the goal: under 25 %)
//
// Usage: hartd_bench [COLLECTORS [INSTRUMENTS [SECONDS]]]
// (default: 3 collectors, 1000 instruments each, a 20 s window).
#include <fcntl.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "bench/bench_support.h"

namespace {

using hart::bench::NowNs;
using hart::bench::ProcCpuTicks;
using hart::bench::ServerFarm;
using hart::bench::Spawn;

// A TCP port of loopback that nobody listens on now.
int FreePort() {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(s, reinterpret_cast<sockaddr*>(&address), length);
  getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
  close(s);
  return ntohs(address.sin_port);
}

double SecondsSince(uint64_t startNs) {
  return static_cast<double>(NowNs(CLOCK_MONOTONIC) - startNs) / 1e9;
}

// mosquitto as a plant would run it: QoS 1 queues large enough for a
// subscriber that takes a moment.
class Broker {
 public:
  Broker(const std::string& dir, int quiet) : port_(FreePort()) {
    const std::string conf = dir + "/mosquitto.conf";
    const passwd* me = getpwuid(geteuid());
    std::ofstream(conf) << "listener " << port_ << " 127.0.0.1\n"
                        << "allow_anonymous true\n"
                        << "persistence false\n"
                        << "max_queued_messages 100000\n"
                        << "log_dest none\n"
                        << (me != nullptr ? "user " + std::string(me->pw_name) + "\n" : "");
    pid_ = Spawn({"mosquitto", "-c", conf}, quiet, quiet);
  }
  ~Broker() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  bool Started() const { return pid_ > 0; }
  int Port() const { return port_; }
  pid_t Pid() const { return pid_; }

 private:
  int port_;
  pid_t pid_ = -1;
};

// Counts the readings that reach a subscriber of hart/#, by site (one site
// a collector) and by instrument.
class Subscriber {
 public:
  bool Start(int port) {
    mosquitto_lib_init();
    mosq_ = mosquitto_new("hartd-bench", true, this);
    if (mosq_ == nullptr) return false;
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_connect_v5_callback_set(
        mosq_, [](mosquitto* m, void*, int rc, int, const mosquitto_property*) {
          if (rc == 0) mosquitto_subscribe_v5(m, nullptr, "hart/#", 1, 0, nullptr);
        });
    mosquitto_message_v5_callback_set(
        mosq_, [](mosquitto*, void* self, const mosquitto_message* m, const mosquitto_property*) {
          static_cast<Subscriber*>(self)->Take(m);
        });
    if (mosquitto_connect_bind_v5(mosq_, "127.0.0.1", port, 30, nullptr, nullptr) != 0)
      return false;
    return mosquitto_loop_start(mosq_) == MOSQ_ERR_SUCCESS;
  }
  ~Subscriber() {
    if (mosq_ == nullptr) return;
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, false);
    mosquitto_destroy(mosq_);
    mosquitto_lib_cleanup();
  }
  uint64_t Received() const { return received_.load(); }
  uint64_t Failed() const { return failed_.load(); }
  size_t Instruments() {
    std::lock_guard<std::mutex> lock(mutex_);
    return instruments_.size();
  }
  uint64_t OfSite(const std::string& site) {
    std::lock_guard<std::mutex> lock(mutex_);
    return bySite_[site];
  }

 private:
  void Take(const mosquitto_message* m) {
    const std::string topic = m->topic;
    // hart/SITE/PORT/TARGET; hart/status/COLLECTOR is the collectors' own.
    if (m->retain || topic.rfind("hart/status/", 0) == 0) return;
    const size_t siteEnd = topic.find('/', 5);
    if (siteEnd == std::string::npos) return;
    const std::string payload(static_cast<const char*>(m->payload),
                              static_cast<size_t>(m->payloadlen));
    ++received_;
    if (payload.find("\"ok\":true") == std::string::npos) ++failed_;
    std::lock_guard<std::mutex> lock(mutex_);
    ++bySite_[topic.substr(5, siteEnd - 5)];
    instruments_.insert(topic);
  }

  mosquitto* mosq_ = nullptr;
  std::atomic<uint64_t> received_{0};
  std::atomic<uint64_t> failed_{0};
  std::mutex mutex_;
  std::map<std::string, uint64_t> bySite_;
  std::set<std::string> instruments_;
};

struct Collector {
  std::string site;
  pid_t pid = -1;
  std::string errPath;
  long ticksAtStart = 0;
  double cpuPercent = 0;
  uint64_t taken = 0, acknowledged = 0, dropped = 0, unsent = 0;
  bool accounted = false;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int Run(int collectors, int instruments, double windowS) {
  std::printf(
      "hartd: %d collectors, %d HART-IP instruments each on loopback (TCP), 2 readings a "
      "second, into one mosquitto\n",
      collectors, instruments);
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);

  char dirTemplate[] = "/tmp/hartd_bench.XXXXXX";
  if (mkdtemp(dirTemplate) == nullptr) return 1;
  const std::string dir = dirTemplate;
  const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  Broker broker(dir, devNull);
  if (!broker.Started()) {
    std::printf("  mosquitto does not start\n");
    return 1;
  }
  usleep(300'000);
  Subscriber subscriber;
  if (!subscriber.Start(broker.Port())) {
    std::printf("  the subscriber does not connect to mosquitto\n");
    return 1;
  }
  const int total = collectors * instruments;
  const int serverThreads = std::max(2u, std::thread::hardware_concurrency() / 4);
  ServerFarm farm(total, serverThreads);
  if (farm.Size() != static_cast<size_t>(total)) return 1;

  std::vector<Collector> running(static_cast<size_t>(collectors));
  const uint64_t startNs = NowNs(CLOCK_MONOTONIC);
  for (int c = 0; c < collectors; ++c) {
    Collector& collector = running[static_cast<size_t>(c)];
    collector.site = "site" + std::to_string(c + 1);
    const std::string plant = dir + "/plant" + std::to_string(c + 1) + ".toml";
    std::ofstream file(plant);
    file << "collector = \"collector" << c + 1 << "\"\nsite = \"" << collector.site
         << "\"\ninterval = 0.5\n"
         << "[mqtt]\nbroker = \"mqtt://127.0.0.1:" << broker.Port() << "\"\n"
         << "[web]\nlisten = \"off\"\n";
    for (int i = 0; i < instruments; ++i) {
      file << "[[port]]\nport = \"hartip://127.0.0.1:"
           << farm.Port(static_cast<size_t>(c * instruments + i)) << "\"\n"
           << "instrument = [{ address = 0 }]\n";
    }
    file.close();
    collector.errPath = dir + "/collector" + std::to_string(c + 1) + ".err";
    const int err = open(collector.errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    collector.pid = Spawn({HARTD_PATH, "--plant", plant}, devNull, err);
    close(err);
    if (collector.pid <= 0) {
      std::printf("  hartd does not start\n");
      return 1;
    }
  }

  // The sustained window starts once a reading of every instrument came.
  while (subscriber.Instruments() < static_cast<size_t>(total) && SecondsSince(startNs) < 60) {
    usleep(50'000);
  }
  if (subscriber.Instruments() < static_cast<size_t>(total)) {
    std::printf("  only %zu of %d instruments were heard from in 60 s\n", subscriber.Instruments(),
                total);
  }
  std::printf("  start (sessions opened, first readings of all at the subscriber): %.2f s\n",
              SecondsSince(startNs));
  const long ticksPerSecond = sysconf(_SC_CLK_TCK);
  const uint64_t windowStartNs = NowNs(CLOCK_MONOTONIC);
  const uint64_t receivedAtStart = subscriber.Received();
  const long brokerTicks = ProcCpuTicks(broker.Pid());
  for (Collector& c : running) c.ticksAtStart = ProcCpuTicks(c.pid);
  usleep(static_cast<useconds_t>(windowS * 1e6));
  const double window = SecondsSince(windowStartNs);
  const uint64_t receivedInWindow = subscriber.Received() - receivedAtStart;
  for (Collector& c : running) {
    c.cpuPercent = 100.0 * static_cast<double>(ProcCpuTicks(c.pid) - c.ticksAtStart) /
                   static_cast<double>(ticksPerSecond) / window;
  }
  const double brokerPercent = 100.0 *
                               static_cast<double>(ProcCpuTicks(broker.Pid()) - brokerTicks) /
                               static_cast<double>(ticksPerSecond) / window;

  // Every collector ends and says what it took; what the broker took is
  // then at the subscriber within a moment.
  const uint64_t endNs = NowNs(CLOCK_MONOTONIC);
  for (Collector& c : running) kill(c.pid, SIGTERM);
  for (Collector& c : running) {
    int status = 0;
    waitpid(c.pid, &status, 0);
    // hartd ends as the signal would have, once it has said what it took.
    if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGTERM) {
      std::printf("  %s's collector ended with status %d\n", c.site.c_str(), status);
    }
  }
  std::printf("  the collectors ended %.2f s after SIGTERM\n", SecondsSince(endNs));
  uint64_t before = 0;
  do {
    before = subscriber.Received();
    usleep(1'000'000);
  } while (subscriber.Received() != before);

  const std::regex summary(
      "stopped: ([0-9]+) readings taken \\([0-9]+ failed\\); the broker acknowledged ([0-9]+), "
      "([0-9]+) dropped from a full queue, ([0-9]+) never sent");
  uint64_t taken = 0, received = 0;
  bool accounted = true;
  std::printf("  received in the sustained window: %.0f readings/s (goal %d), %.1f s\n",
              static_cast<double>(receivedInWindow) / window, 2 * total, window);
  for (Collector& c : running) {
    std::smatch m;
    const std::string err = ReadFile(c.errPath);
    if (std::regex_search(err, m, summary)) {
      c.taken = std::stoull(m[1]);
      c.acknowledged = std::stoull(m[2]);
      c.dropped = std::stoull(m[3]);
      c.unsent = std::stoull(m[4]);
      c.accounted = true;
    } else {
      accounted = false;
    }
    const uint64_t heard = subscriber.OfSite(c.site);
    taken += c.taken;
    received += heard;
    std::printf(
        "  %s: CPU %.1f %% of one core (goal < 25 %%); took %llu, the broker acknowledged %llu, "
        "dropped %llu, never sent %llu; the subscriber got %llu, lost %lld%s\n",
        c.site.c_str(), c.cpuPercent, static_cast<unsigned long long>(c.taken),
        static_cast<unsigned long long>(c.acknowledged), static_cast<unsigned long long>(c.dropped),
        static_cast<unsigned long long>(c.unsent), static_cast<unsigned long long>(heard),
        static_cast<long long>(c.taken) - static_cast<long long>(heard),
        c.accounted ? "" : " (no account of what it took)");
  }
  std::printf(
      "  lost in all: %lld of %llu readings (goal 0); %llu failed readings among those "
      "received\n",
      static_cast<long long>(taken) - static_cast<long long>(received),
      static_cast<unsigned long long>(taken), static_cast<unsigned long long>(subscriber.Failed()));
  std::printf("  mosquitto CPU in the window: %.1f %% of one core\n", brokerPercent);
  close(devNull);
  return accounted && taken == received ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  const int collectors = argc > 1 ? std::atoi(argv[1]) : 3;
  const int instruments = argc > 2 ? std::atoi(argv[2]) : 1000;
  const double seconds = argc > 3 ? std::atof(argv[3]) : 20;
  if (collectors < 1 || collectors > 20 || instruments < 1 || instruments > 5000 || seconds <= 0 ||
      seconds > 3600) {
    std::fprintf(stderr, "usage: hartd_bench [COLLECTORS [INSTRUMENTS [SECONDS]]]\n");
    return 2;
  }
  return Run(collectors, instruments, seconds);
}
