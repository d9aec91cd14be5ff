// hartd: a plant's HART instruments, read again and again, for the plant's
// systems (MQTT), its people (a live web view) and its monitoring
// (Prometheus metrics).
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <optional>

#include "hartd/collector.h"
#include "hartd/mqtt.h"
#include "hartd/options.h"
#include "hartd/readings_store.h"
#include "hartd/service.h"
#include "hartd/topics.h"
#include "hartd/web.h"
#include "link/line/serial_backend.h"
#include "platform/clock.h"
#include "platform/signals.h"
#include "reading/file_output.h"
#include "reading/schemas.h"
#include "reading/text.h"
#include "trace/file/program_trace.h"

namespace {

using namespace hart;
using namespace hart::hartd;

constexpr int kExitFailed = 1;
// How long the end may wait for the broker to take what is queued.
constexpr int kBrokerGoodbyeMs = 2000;

// SIGHUP reads the plant file again: the handler only rings the main loop.
int g_reloadBell = -1;

void OnHangUp(int) {
  const int savedErrno = errno;
  const uint64_t one = 1;
  if (g_reloadBell >= 0) (void)!write(g_reloadBell, &one, sizeof one);
  errno = savedErrno;
}

void ReloadOnHangUp() {
  struct sigaction action {};
  action.sa_handler = OnHangUp;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGHUP, &action, nullptr);
}

// Each HART-IP port is a socket: a plant of many instruments needs more
// descriptors than the usual soft limit.
void AllowEveryDescriptor() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

int64_t NowMs() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

size_t Instruments(const Plant& plant) {
  size_t n = 0;
  for (const PlantPort& port : plant.ports) n += port.instruments.size();
  return n;
}

std::string Summary(const Plant& plant) {
  size_t discovered = 0;
  for (const PlantPort& port : plant.ports) discovered += port.instruments.empty() ? 1 : 0;
  std::string text = "collector " + plant.collector + ": " + std::to_string(plant.ports.size()) +
                     (plant.ports.size() == 1 ? " port, " : " ports, ") +
                     std::to_string(Instruments(plant)) + " instruments";
  if (discovered > 0) {
    text += " (and those found at polling addresses 0 to 15 on " + std::to_string(discovered) +
            (discovered == 1 ? " port)" : " ports)");
  }
  text += plant.broker.enabled ? "; broker " + plant.broker.url : "; no broker";
  return text;
}

// What a run came to, said when it ends: the readings taken and, with a
// broker, what became of them.
std::string RunSummary(const ReadingStore& store, const MqttPublisher* publisher) {
  uint64_t readings = 0, failures = 0;
  for (const InstrumentRow& row : store.Rows(View::kLocal)) {
    readings += row.readings;
    failures += row.failures;
  }
  std::string text = "stopped: " + std::to_string(readings) + " readings taken (" +
                     std::to_string(failures) + " failed)";
  if (publisher != nullptr) {
    const PublisherState state = publisher->State();
    text += "; the broker acknowledged " + std::to_string(state.published) + ", " +
            std::to_string(state.dropped) + " dropped from a full queue, " +
            std::to_string(state.queued) + " never sent";
  }
  return text;
}

// What only a restart changes, when a reload changes it.
std::string RestartOnly(const Plant& before, const Plant& after) {
  std::string changed;
  auto note = [&changed](bool differs, const char* what) {
    if (differs) changed += std::string(changed.empty() ? "" : ", ") + what;
  };
  const BrokerSettings &a = before.broker, &b = after.broker;
  note(a.enabled != b.enabled || a.url != b.url || a.prefix != b.prefix || a.qos != b.qos ||
           a.queueLimit != b.queueLimit || a.credentialsFile != b.credentialsFile ||
           a.caFile != b.caFile,
       "[mqtt]");
  const WebSettings &c = before.web, &d = after.web;
  note(c.enabled != d.enabled || c.host != d.host || c.port != d.port || c.source != d.source ||
           c.liveClients != d.liveClients,
       "[web]");
  note(before.collector != after.collector, "collector");
  return changed;
}

}  // namespace

int main(int argc, char** argv) {
  HartdOptions options;
  const cli::ParseResult parsed = ParseHartdOptions(argc, argv, options);
  if (const std::optional<int> status = AnswerHartdOptions(parsed)) return *status;

  Plant plant;
  std::string error;
  if (!PlantOfOptions(options, plant, error)) {
    // A mistake in the plant file stands alone, as FILE:LINE: what.
    if (!options.plantPath.empty()) {
      const std::string line = reading::EscapeText(error) + "\n";
      (void)!write(STDERR_FILENO, line.data(), line.size());
      return cli::kExitUsage;
    }
    return HartdUsageError(error);
  }
  if (options.check) {
    const std::string line = options.plantPath + ": " + Summary(plant) + "\n";
    (void)!write(STDOUT_FILENO, line.data(), line.size());
    return 0;
  }

  // The end signals go to the main loop's wait (and the readings' loop,
  // which tells it), never to a thread of the trace's, the broker's or the web view's
  // that would note them and wake nobody: those threads start with them
  // blocked.
  sigset_t ends;
  sigemptyset(&ends);
  AddEndSignals(ends);
  pthread_sigmask(SIG_BLOCK, &ends, nullptr);
  RealClock clock;
  ProgramTrace frameTrace;
  if (!frameTrace.Open("hartd", options.tracePath, trace::TraceSide::kMaster, clock,
                       TraceStopNotice::kAtOnce)) {
    return kExitTraceFile;
  }
  // SIGTERM and SIGINT end the collector in order: the ports given back,
  // "offline" said to the broker. SIGHUP reads the plant file again.
  EndOnRequest();
  AddSignalHook(&SerialEmergencyRelease);
  g_reloadBell = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ReloadOnHangUp();
  signal(SIGPIPE, SIG_IGN);
  AllowEveryDescriptor();

  const Log log(Log::StandardErrorIsJournal());
  reading::FileOutput out(STDOUT_FILENO, "standard output");
  ReadingStore store(plant.collector);
  const View view = plant.web.source == WebSettings::Source::kBroker ? View::kBroker : View::kLocal;

  std::unique_ptr<MqttPublisher> publisher;
  if (plant.broker.enabled) {
    publisher = std::make_unique<MqttPublisher>(plant.broker, plant.collector, log);
    if (view == View::kBroker) {
      const std::string prefix = plant.broker.prefix;
      publisher->Subscribe({prefix + "/+/+/+", prefix + "/status/+"},
                           [&store, prefix](const std::string& topic, const std::string& payload,
                                            const std::string& collector) {
                             if (const auto who = ParseStatusTopic(prefix, topic)) {
                               store.SetCollectorOnline(*who, payload == "online");
                               return;
                             }
                             const auto place = ParseReadingTopic(prefix, topic);
                             if (!place) return;
                             if (payload.empty()) {
                               store.ForgetFromBroker(place->site, place->port, place->target);
                             } else if (const auto record = RecordFromJson(payload)) {
                               store.AddFromBroker(place->site, place->port, place->target,
                                                   collector, *record);
                             }
                           });
    }
  }
  const MqttPublisher* published = publisher.get();

  std::unique_ptr<WebServer> web;
  if (plant.web.enabled) {
    web = std::make_unique<WebServer>(WebSetup{
        plant.web, view, plant.collector, store,
        [published] { return published != nullptr ? published->State() : PublisherState{}; },
        [] { return NowMs(); }});
    if (!web->Listen(error)) {
      log.Say(Priority::kError, error);
      return kExitFailed;
    }
    // The address first, for a person or a script to open.
    out.Write(web->Url() + "\n");
    web->Start();
  }
  if (publisher && !publisher->Start(error)) {
    log.Say(Priority::kError, error);
    if (web) web->Stop();
    return kExitFailed;
  }

  // Without a broker the readings go out as JSON lines, as hartctl --json
  // watch writes them.
  std::unique_ptr<reading::RecordWriter> lines;
  if (!plant.broker.enabled && !options.quiet) {
    lines = std::make_unique<reading::RecordWriter>(reading::Format::kJson, reading::WatchSchema(),
                                                    out);
  }
  const ReadingSetup readingSetup{
      .clock = clock,
      .lineTrace = frameTrace.get(),
      .netTrace = frameTrace.get(),
      .ended =
          [] {
            const uint64_t one = 1;
            (void)!write(g_reloadBell, &one, sizeof one);
          },
      // A port's link warnings go to the log, as every warning of the collector.
      .warned = [&log](const std::string& line) { log.Say(Priority::kWarning, line); },
  };
  std::unique_ptr<ReadingSource> source = MakePlantReadings(readingSetup);
  Collector collector(CollectorParts{*source, store, publisher.get(), lines.get(), log});
  collector.Start(plant);
  log.Say(Priority::kInfo, Summary(plant));
  service::Ready(Summary(plant));

  const uint64_t pingUs = service::WatchdogPingUs();
  while (EndRequested() == 0) {
    pollfd bell{g_reloadBell, POLLIN, 0};
    const timespec ping{static_cast<time_t>(pingUs / 1'000'000),
                        static_cast<long>(pingUs % 1'000'000) * 1000};
    const int ready = PollUnlessEnding(&bell, 1, pingUs > 0 ? &ping : nullptr);
    if (EndRequested() != 0) break;
    if (pingUs > 0 && source->Healthy()) service::WatchdogPing();
    if (ready <= 0 || (bell.revents & POLLIN) == 0) continue;
    uint64_t rings = 0;
    (void)!read(g_reloadBell, &rings, sizeof rings);
    if (options.plantPath.empty()) {
      log.Say(Priority::kNotice, "SIGHUP: no plant file to read again (the ports are options)");
      continue;
    }
    service::Reloading();
    Plant fresh;
    if (!PlantOfOptions(options, fresh, error)) {
      log.Say(Priority::kError, error + "; the plant stays as it was");
      service::Ready(Summary(plant));
      continue;
    }
    const std::string restartOnly = RestartOnly(plant, fresh);
    if (!restartOnly.empty()) {
      log.Say(Priority::kWarning, options.plantPath + ": " + restartOnly +
                                      " changed: that takes a restart; the ports and "
                                      "instruments change now");
      fresh.broker = plant.broker;
      fresh.web = plant.web;
      fresh.collector = plant.collector;
    }
    collector.Replace(fresh);
    plant = std::move(fresh);
    log.Say(Priority::kInfo, "plant file read again: " + Summary(plant));
    service::Ready(Summary(plant));
  }

  service::Stopping();
  collector.Stop();
  if (web) web->Stop();
  if (publisher) publisher->Stop(kBrokerGoodbyeMs);
  log.Say(Priority::kInfo, RunSummary(store, publisher.get()));
  int status = 0;
  if (const std::string lost = out.Failure(); !lost.empty()) {
    log.Say(Priority::kError, lost);
    status = kExitFailed;
  }
  if (const int sig = EndRequested(); sig > 0) EndAsSignalled(sig);
  return EndRequested() == kEndOnFailure ? kExitFailed : status;
}
