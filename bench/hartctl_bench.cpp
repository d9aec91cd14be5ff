// hartctl at scale and on the line, in real time:
//
//   watch   the real hartctl program watching many HART-IP instruments on
//           loopback (the simulator's servers in this process, on a few
//           threads of their own), one --port each, polled concurrently:
//           the sustained updates per second, and hartctl's CPU per update
//           and in all (its own process, so the servers' work is not in it).
//   scan    a scan of 16 polling addresses on the simulated line with its
//           characters paced at 1200 baud (and handed over in 16 ms USB
//           batches), beside its floor: the same scan on a virtual clock,
//           which takes exactly the wire time, the turnarounds and the
//           waits the timing mandates.
//   silent  the real hartctl scanning a HART-IP server (TCP, UDP, an I/O
//           system's channel) that stays silent where nobody answers, as a
//           HART-IP instrument or a pass-through gateway may, beside one that
//           says so at once.
//   burst   how each build of the master copes with a bursting instrument
//           on the loop: command 3 to the bursting instrument and to a
//           quiet one, attempts per exchange and exchanges that failed, at
//           several burst periods; and the search (virtual time: what
//           happens on the line, not how fast the computer is).
//
// Usage: hartctl_bench [watch [INSTRUMENTS [READINGS [tcp|udp|tls]]] | scan | silent | burst]
// (default: all of them, 1000 instruments, 20 readings each). With tls the
// watch runs twice in one run, over plain TCP and then over TLS (version 2
// sessions with a pre-shared key), and the CPU of the two is compared.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "core/frame.h"
#include "hartctl/app.h"
#include "hartctl/options.h"
#include "hartctl/ports.h"
#include "hartctl/subcommands.h"
#include "hartsim/hartip_server.h"
#include "link/exchange.h"
#include "link/poll.h"
#include "link/ports/factory.h"
#include "link/transport.h"
#include "platform/clock.h"
#include "secure/psk_key.h"
#include "secure/secure_channel.h"
#include "simulated_instruments/instrument.h"
#include "simulated_line/line.h"

namespace {

using hart::bench::NowNs;
using hart::bench::ProcCpuTicks;
using hart::bench::ServerFarm;
using hart::bench::SpawnReading;

// ---------------------------------------------------------------- watch

// The key of the secure runs: in a file only its owner reads, as hartctl
// takes it, and in memory for the servers.
constexpr char kBenchKeyLine[] = "bench:00112233445566778899aabbccddeeff";

std::string WriteKeyFile() {
  char path[] = "/tmp/hartctl_bench_XXXXXX";
  const int fd = mkstemp(path);  // mode 0600
  if (fd < 0) return "";
  const std::string line = std::string(kBenchKeyLine) + "\n";
  const bool written = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  close(fd);
  return written ? path : "";
}

// hartctl's CPU per update in the sustained watch, for a comparison.
struct WatchFigures {
  int status = 1;
  double cpuUsPerUpdate = 0;
};

WatchFigures RunWatch(int instruments, int readings, bool udp, const std::string& keyFile = "");

int RunWatchBeside(int instruments, int readings) {
  const std::string keyFile = WriteKeyFile();
  if (keyFile.empty()) {
    std::printf("watch over TLS: no key file can be written\n");
    return 1;
  }
  const WatchFigures plain = RunWatch(instruments, readings, false);
  const WatchFigures secure = RunWatch(instruments, readings, false, keyFile);
  unlink(keyFile.c_str());
  if (plain.cpuUsPerUpdate > 0 && secure.cpuUsPerUpdate > 0) {
    std::printf("  TLS beside plain TCP: %.2f times the CPU per update (goal: at most 2)\n",
                secure.cpuUsPerUpdate / plain.cpuUsPerUpdate);
  }
  return plain.status | secure.status;
}

WatchFigures RunWatch(int instruments, int readings, bool udp, const std::string& keyFile) {
  WatchFigures figures;
  const bool secure = !keyFile.empty();
  std::printf("watch: %d HART-IP instruments on loopback (%s), %d readings each, 2 a second\n",
              instruments, secure ? (udp ? "DTLS" : "TLS") : (udp ? "UDP" : "TCP"), readings);
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  const int serverThreads = std::max(2u, std::thread::hardware_concurrency() / 4);
  std::shared_ptr<hart::secure::PskKey> key;
  if (secure) {
    key = std::make_shared<hart::secure::PskKey>();
    std::string whyNot;
    if (!hart::secure::PskKey::FromLine(kBenchKeyLine, sizeof kBenchKeyLine - 1, *key, whyNot)) {
      std::printf("  no key: %s\n", whyNot.c_str());
      return figures;
    }
  }
  ServerFarm farm(instruments, serverThreads, key);
  if (farm.Size() != static_cast<size_t>(instruments)) return figures;

  std::vector<std::string> args{HARTCTL_PATH, "--json", "watch",   "0",
                                "--interval", "0.5",    "--count", std::to_string(readings)};
  if (secure) {
    args.push_back("--psk-file");
    args.push_back(keyFile);
  }
  for (size_t i = 0; i < farm.Size(); ++i) {
    args.push_back("--port");
    args.push_back(std::string(udp ? "hartip+udp" : "hartip") +
                   "://127.0.0.1:" + std::to_string(farm.Port(i)));
  }
  int out = -1;
  const uint64_t startNs = NowNs(CLOCK_MONOTONIC);
  const pid_t pid = SpawnReading(args, out);
  if (pid <= 0) {
    std::printf("  hartctl does not start: %s\n", HARTCTL_PATH);
    return figures;
  }

  // Read the records as a consumer would, counting them; the steady state
  // starts once every instrument gave its first reading.
  const long ticksPerSecond = sysconf(_SC_CLK_TCK);
  size_t records = 0, ok = 0;
  uint64_t steadyStartNs = 0, lastNs = 0;
  long steadyStartTicks = 0;
  std::string pending;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = read(out, buffer, sizeof buffer);
    if (n <= 0) break;
    pending.append(buffer, static_cast<size_t>(n));
    size_t at = 0;
    for (size_t nl; (nl = pending.find('\n', at)) != std::string::npos; at = nl + 1) {
      ++records;
      if (pending.find("\"ok\":true", at) < nl) ++ok;
      if (records == static_cast<size_t>(instruments)) {
        steadyStartNs = NowNs(CLOCK_MONOTONIC);
        steadyStartTicks = ProcCpuTicks(pid);
      }
    }
    pending.erase(0, at);
    lastNs = NowNs(CLOCK_MONOTONIC);
  }
  close(out);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  const uint64_t endNs = NowNs(CLOCK_MONOTONIC);
  const double cpuS = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                      (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  const double wallS = static_cast<double>(endNs - startNs) / 1e9;
  const double steadyWallS = static_cast<double>(lastNs - steadyStartNs) / 1e9;
  const double steadyCpuS =
      cpuS - static_cast<double>(steadyStartTicks) / static_cast<double>(ticksPerSecond);
  const std::string how = WIFEXITED(status)
                              ? "exit status " + std::to_string(WEXITSTATUS(status))
                              : "killed by signal " + std::to_string(WTERMSIG(status)) + " (" +
                                    strsignal(WTERMSIG(status)) + ")";
  std::printf("  records %zu (ok %zu), hartctl %s, %.1f s in all\n", records, ok, how.c_str(),
              wallS);
  if (records <= static_cast<size_t>(instruments)) {
    // It ended before every instrument gave its first reading: there is
    // no steady state to measure.
    std::printf("  hartctl ended before the sustained watch began\n");
    return figures;
  }
  const size_t steadyRecords = records - static_cast<size_t>(instruments);
  std::printf("  start (sessions opened, instruments found, first readings): %.2f s\n",
              static_cast<double>(steadyStartNs - startNs) / 1e9);
  std::printf("  end (last record to exit: every session closed): %.3f s\n",
              static_cast<double>(endNs - lastNs) / 1e9);
  std::printf("  sustained: %.0f updates/s (target %d)\n", steadyRecords / steadyWallS,
              2 * instruments);
  std::printf("  hartctl CPU sustained: %.1f %% of one core, %.1f us per update\n",
              100.0 * steadyCpuS / steadyWallS, 1e6 * steadyCpuS / steadyRecords);
  const double userS = static_cast<double>(usage.ru_utime.tv_sec) + usage.ru_utime.tv_usec / 1e6;
  std::printf(
      "  hartctl CPU in all: %.2f s (user %.2f, system %.2f) over %.1f s (%.1f %% of one "
      "core), max RSS %ld MB\n",
      cpuS, userS, cpuS - userS, wallS, 100.0 * cpuS / wallS, usage.ru_maxrss / 1024);
  figures.cpuUsPerUpdate = 1e6 * steadyCpuS / static_cast<double>(steadyRecords);
  figures.status = ok == records && records == static_cast<size_t>(instruments) * readings ? 0 : 1;
  return figures;
}

// ----------------------------------------------------------------- scan

// A scan of 0-15 through hartctl's own command, on the simulated line.
struct ScanRun {
  double seconds = 0;
  int exit = -1;
};

class NullOutput final : public hart::ctl::Output {
 public:
  void Write(std::string_view) override {}
  void Flush() override {}
};

ScanRun RunScan(hart::Clock& clock, const hart::LineBehaviour& line, uint64_t batchUs) {
  auto loop = std::make_shared<hart::sim::InstrumentLoop>();
  for (const hart::sim::InstrumentConfig& config : hart::sim::DefaultLoop()) loop->Add(config);
  hart::ctl::Options options;
  options.command = hart::ctl::FindSubcommand("scan");
  options.line = &line;
  options.ports.push_back(hart::ctl::PortName{hart::ctl::PortName::Kind::kSimulated, "sim", {}});
  NullOutput out, err;
  hart::ctl::Environment env{
      out, err, false,
      [&](const hart::ctl::PortName& port, std::string& whyNot) {
        auto opener = [&](const hart::LineSettings&,
                          std::string&) -> std::unique_ptr<hart::PortBackend> {
          auto simulated = std::make_unique<hart::sim::SimulatedLine>(loop, clock);
          if (batchUs != 0) simulated->HandOverInBatches(batchUs);
          return simulated;
        };
        std::unique_ptr<hart::Transport> modem =
            hart::OpenModemLine(opener, port.name, line.timing, clock, whyNot);
        return modem ? std::make_unique<hart::ctl::OpenPort>(port.name, clock, std::move(modem))
                     : nullptr;
      },
      [](hart::Clock& c) { return c.NowUs(); }};
  const uint64_t startUs = clock.NowUs();
  ScanRun run;
  run.exit = hart::ctl::RunHartctl(options, env);
  run.seconds = static_cast<double>(clock.NowUs() - startUs) / 1e6;
  return run;
}

// The real hartctl with `args`, timed from its start to its end: the
// seconds, and the lines it wrote on standard output; -1 seconds when it
// did not end with status 0.
struct Timed {
  double seconds = -1;
  int lines = 0;
};
Timed RunHartctlTimed(std::vector<std::string> args) {
  Timed timed;
  args.insert(args.begin(), HARTCTL_PATH);
  int out = -1;
  const uint64_t startNs = NowNs(CLOCK_MONOTONIC);
  const pid_t pid = SpawnReading(std::move(args), out);
  if (pid <= 0) return timed;
  char c = 0;
  while (read(out, &c, 1) == 1) timed.lines += c == '\n';
  close(out);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    timed.seconds = static_cast<double>(NowNs(CLOCK_MONOTONIC) - startNs) / 1e9;
  }
  return timed;
}

// The real hartctl scanning hartsim's default loop on a pseudo-terminal:
// its whole run, from the start of the process to its end, in seconds.
double ScanOnAPseudoTerminal(const char* timing) {
  hart::bench::Spawned sim({HARTSIM_PATH, "--default-loop"});
  if (sim.FirstLine().empty()) return -1;
  return RunHartctlTimed({"--port", sim.FirstLine(), "--timing", timing, "scan"}).seconds;
}

// The real hartctl scanning `url` (a server in this process): its whole
// run in seconds; -1 unless it found `expected` instruments.
double ScanOfAServer(const std::string& url, int expected) {
  const Timed scan = RunHartctlTimed({"--port", url, "--csv", "scan"});
  // The header line, then one row an instrument.
  return scan.lines == expected + 1 ? scan.seconds : -1;
}

// The same scan over HART-IP against a server that stays silent where
// nobody answers, beside one that says so at once: the real program, in
// real time, over loopback.
int RunSilentScanBench() {
  std::printf(
      "scan over HART-IP: 16 polling addresses, two instruments, the server silent where "
      "nobody answers (real hartctl, loopback)\n");
  std::printf("  %-28s %10s %10s\n", "port", "silent s", "says so s");
  int status = 0;
  const struct {
    const char* name;
    bool udp;
    bool ioSystem;
  } ways[] = {{"TCP", false, false},
              {"UDP", true, false},
              {"I/O channel over TCP", false, true},
              {"I/O channel over UDP", true, true}};
  for (const auto& way : ways) {
    double seconds[2] = {};
    for (const bool silent : {true, false}) {
      hart::bench::ServerThread server(hart::sim::DefaultLoop(), way.ioSystem, silent);
      seconds[silent ? 0 : 1] = ScanOfAServer(server.Url(way.udp, way.ioSystem ? "/0/0" : ""), 2);
    }
    std::printf("  %-28s %10.3f %10.3f\n", way.name, seconds[0], seconds[1]);
    // Within five seconds, never slower than build A's scan on the line.
    if (seconds[0] < 0 || seconds[0] > 5.0 || seconds[1] < 0) status = 1;
  }
  return status;
}

int RunScanBench() {
  std::printf(
      "scan: 16 polling addresses, two instruments, on the simulated line paced at "
      "1200 baud\n");
  std::printf("  %-6s %-16s %12s %12s %9s %8s\n", "build", "delivery", "real s", "floor s", "over",
              "CPU ms");
  int status = 0;
  const struct {
    const char* name;
    const hart::LineBehaviour& line;
  } builds[] = {{"A", hart::kBuildALine}, {"B", hart::kBuildBLine}};
  for (const auto& build : builds) {
    for (uint64_t batchUs : {uint64_t{0}, uint64_t{16'000}}) {
      hart::RealClock real;
      const uint64_t cpu0 = NowNs(CLOCK_PROCESS_CPUTIME_ID);
      const uint64_t startUs = real.NowUs();
      const ScanRun measured = RunScan(real, build.line, batchUs);
      const double cpuMs = static_cast<double>(NowNs(CLOCK_PROCESS_CPUTIME_ID) - cpu0) / 1e6;
      // The same scan from the same moment of the tick, on time that only
      // moves by the line's wire time and the mandated waits.
      hart::VirtualClock virtualTime(startUs);
      const ScanRun floor = RunScan(virtualTime, build.line, batchUs);
      const double over = 100.0 * (measured.seconds - floor.seconds) / floor.seconds;
      std::printf("  %-6s %-16s %12.6f %12.6f %8.3f%% %8.1f\n", build.name,
                  batchUs == 0 ? "paced" : "16 ms batches", measured.seconds, floor.seconds, over,
                  cpuMs);
      if (measured.exit != 0 || floor.exit != 0 || over > 1.0) status = 1;
    }
    // The program itself, from its start, on a pseudo-terminal to hartsim:
    // the floor is the scan on virtual time from the program's first tick.
    const double onPty = ScanOnAPseudoTerminal(build.name == std::string("A") ? "a" : "b");
    hart::VirtualClock fromStart(0);
    const ScanRun floor = RunScan(fromStart, build.line, 0);
    const double over = 100.0 * (onPty - floor.seconds) / floor.seconds;
    std::printf("  %-6s %-16s %12.6f %12.6f %8.3f%% %8s\n", build.name, "hartsim on a pty", onPty,
                floor.seconds, over, "-");
    if (onPty < 0 || over > 1.0) status = 1;
  }
  return status;
}

// ---------------------------------------------------------------- burst

struct BurstOutcome {
  int exchanges = 0;
  int failed = 0;
  int attempts = 0;
  int firstTime = 0;  // answered at the first attempt
  double meanMs = 0;
};

// The default loop on the simulated line, its first instrument bursting
// command 3 every `periodMs` (0: not bursting), on virtual time, and the
// master's modem line to it.
struct BurstyLoop {
  BurstyLoop(const hart::TransactTiming& timing, uint32_t periodMs)
      : configs(hart::sim::DefaultLoop()), transport(hart::ModemPort(), timing, clock) {
    configs[0].burstMode = periodMs != 0;
    configs[0].burstCommand = 3;
    configs[0].burstPeriodMs = periodMs != 0 ? periodMs : 1000;
    for (const auto& c : configs) loop->Add(c);
    transport.Port() = hart::ModemPort(std::make_unique<hart::sim::SimulatedLine>(loop, clock),
                                       hart::kRxBufferBytes);
    hart::PortSetLine(transport.Port(), 1, hart::kLineDtr);
    hart::PortSetLine(transport.Port(), 0, hart::kLineRts);
  }
  hart::VirtualClock clock{1'000'000};
  std::shared_ptr<hart::sim::InstrumentLoop> loop = std::make_shared<hart::sim::InstrumentLoop>();
  std::vector<hart::sim::InstrumentConfig> configs;
  hart::ModemLineTransport transport;
  hart::UnattendedDisplay display;
};

BurstOutcome ExchangesBeside(const hart::TransactTiming& timing, uint32_t periodMs,
                             bool toTheBurster, int count) {
  BurstyLoop line(timing, periodMs);
  const hart::LinkContext link{line.transport, line.display};
  const hart::sim::InstrumentConfig& target = line.configs[toTheBurster ? 0 : 1];
  hart::DeviceIdentity device{};
  device.preambleCount = target.preamblesRequired;
  device.manufacturerId = target.manufacturerId;
  device.deviceType = target.deviceType;
  std::copy(target.deviceId, target.deviceId + 3, device.deviceId);
  BurstOutcome o;
  uint64_t totalUs = 0;
  uint8_t reply[24];
  for (int k = 0; k < count; ++k) {
    // A master that asks now and then, not back to back: 0 to 0.3 s apart.
    line.clock.AdvanceUs(static_cast<uint64_t>(k * 7919 % 300) * 1000);
    const uint64_t startUs = line.clock.NowUs();
    const hart::ExchangeResult r =
        hart::ExchangeCommand(link, nullptr, 0, reply, sizeof reply, device, 3);
    totalUs += line.clock.NowUs() - startUs;
    ++o.exchanges;
    if (!r.Replied()) {
      ++o.failed;
    } else if (line.display.LastAttempt() == 1) {
      ++o.firstTime;
    }
    o.attempts += line.display.LastAttempt();
  }
  o.meanMs = static_cast<double>(totalUs) / 1000.0 / count;
  return o;
}

// The master's search of 0-15 (command 0, three attempts an address): how
// many of the two instruments it finds, and the attempts that failed.
std::pair<int, int> SearchBeside(const hart::TransactTiming& timing, uint8_t preambles,
                                 uint32_t periodMs) {
  BurstyLoop line(timing, periodMs);
  struct Count final : hart::PollObserver {
    void Trying(uint8_t, int) override {}
    void Refused(uint8_t, hart::SearchFault) override { ++refused; }
    int refused = 0;
  } observer;
  int found = 0;
  for (uint8_t a = 0; a < 16; ++a) {
    found += hart::PollAddress(line.transport, line.display, preambles, a, observer).found;
  }
  return {found, observer.refused};
}

int RunBurstBench() {
  std::printf(
      "burst: command 3 exchanges beside an instrument bursting command 3 "
      "(virtual time, 400 exchanges each)\n");
  std::printf("  %-5s %-9s %-10s %9s %7s %9s %8s\n", "build", "period", "asked", "attempts",
              "failed", "1st try", "mean ms");
  const struct {
    const char* name;
    const hart::LineBehaviour& line;
  } builds[] = {{"A", hart::kBuildALine}, {"B", hart::kBuildBLine}};
  for (const auto& build : builds) {
    for (uint32_t periodMs : {0u, 2000u, 1000u, 500u}) {
      for (bool burster : {true, false}) {
        const BurstOutcome o = ExchangesBeside(build.line.timing, periodMs, burster, 400);
        std::printf("  %-5s %-9s %-10s %9.2f %7d %8.1f%% %8.1f\n", build.name,
                    periodMs == 0 ? "none" : (std::to_string(periodMs) + " ms").c_str(),
                    burster ? "the burster" : "the other",
                    static_cast<double>(o.attempts) / o.exchanges, o.failed,
                    100.0 * o.firstTime / o.exchanges, o.meanMs);
      }
    }
  }
  std::printf("  search of 0-15 (two instruments):\n");
  for (const auto& build : builds) {
    for (uint32_t periodMs : {0u, 1000u, 500u}) {
      const auto [found, refused] =
          SearchBeside(build.line.timing, build.line.searchPreambles, periodMs);
      std::printf("  %-5s %-9s found %d of 2, %d replies refused\n", build.name,
                  periodMs == 0 ? "none" : (std::to_string(periodMs) + " ms").c_str(), found,
                  refused);
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  const std::string what = argc > 1 ? argv[1] : "all";
  int status = 0;
  if (what == "watch" || what == "all") {
    const int instruments = argc > 2 ? std::atoi(argv[2]) : 1000;
    const int readings = argc > 3 ? std::atoi(argv[3]) : 20;
    const std::string transport = argc > 4 ? argv[4] : "tcp";
    if (transport == "tls") {
      status |= RunWatchBeside(std::max(1, instruments), std::max(2, readings));
    } else {
      status |=
          RunWatch(std::max(1, instruments), std::max(2, readings), transport == "udp").status;
    }
  }
  if (what == "scan" || what == "all") status |= RunScanBench();
  if (what == "scan" || what == "silent" || what == "all") status |= RunSilentScanBench();
  if (what == "burst" || what == "all") status |= RunBurstBench();
  return status;
}
