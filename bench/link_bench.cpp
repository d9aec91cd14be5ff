// Command 3 exchanges against the simulated line in real time, with the
// timing of each build and the reply delivered two ways: its characters
// paced at the line's speed, as a UART hands them over, and in the 16 ms
// batches of a USB serial adapter. For each: how often an exchange needed
// more than one attempt, how many failed all ten, how long an exchange
// takes, how much of that the wire and the mandated waits force, what the
// rest costs, and how much CPU the master burns while it waits.
//
// The floor of one exchange is its last attempt run on a virtual clock
// from the same moment (so at the same place within the 18.2/s tick) with
// no processing time at all: the same exchange is rerun there, and the
// floor is what its successful attempt took. Retries are never part of the
// floor: an attempt lost to a reply taken cut is overhead, as the user
// feels it. The instrument's turnaround varies from reply to reply; the
// rerun replays the turnarounds the real replies had. Every exchange is in
// the figures; one whose rerun got no reply at all has no floor.
//
// The configurations run side by side, one thread each (they sleep nearly
// all the time); CPU is counted per thread.
//
// With --hartsim, the same exchanges go to the real hartsim on a
// pseudo-terminal, which paces its characters at the line's speed, for
// fixed turnarounds from 0 to 60 ms: straight to its pseudo-terminal, and
// through a relay that adds 10 ms, once paced and once in 16 ms batches, in
// both builds and in build B with the first-byte wait it once had (two
// ticks from the tick in progress, keyed at once after it), all side by
// side; it counts retries per 100 exchanges.
//
// Usage: link_bench [exchanges-per-configuration] [--old-b-window]
//                   [--old-b-first-byte] [--beside-flows N [--untimed]]
//                   [--turnaround-ms LO-HI] [--hartsim]
//   (default 100; --old-b-window adds build B with the silence window it
//   once had, the rest of a tick however short, for comparison;
//   --old-b-first-byte build B with the first-byte wait it once had;
//   --beside-flows runs each configuration's exchanges as a timed flow of a
//   fiber loop beside N flows that work at the same moments, as hartctl's
//   watch runs a serial port beside many HART-IP ports, and --untimed as an
//   ordinary flow, to see what the timing keeps off)
// The exit status is non-zero when any exchange of builds A and B failed.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "core/frame.h"
#include "link/exchange.h"
#include "link/line/serial_backend.h"
#include "link/line/transact.h"
#include "link/ports/factory.h"
#include "link/transport.h"
#include "platform/clock.h"
#include "platform/fiber_loop.h"
#include "simulated_instruments/instrument.h"
#include "simulated_line/line.h"

namespace {

using hart::Clock;

// The instrument under test: manufacturer 0x26, device type 0x05, device
// number 01 02 03, 5 preambles each way, and the turnaround of the
// simulator's own loop: 10 ms plus up to 40 ms more, varying from reply to
// reply as a real transmitter's does (--turnaround-ms LO-HI sets another
// range).
constexpr uint8_t kManufacturer = 0x26;
constexpr uint8_t kDeviceType = 0x05;
constexpr uint8_t kDeviceId[3] = {0x01, 0x02, 0x03};
uint32_t instrumentTurnaroundUs = 10'000;
uint32_t instrumentJitterUs = 40'000;
constexpr uint8_t kReplyCapacity = 24;
constexpr uint64_t kUsbBatchUs = 16'000;

// Build B with its silence window as it was: the rest of the tick the last
// character came in, however short.
constexpr hart::TransactTiming kOldBuildBTiming = [] {
  hart::TransactTiming timing = hart::kBuildBTiming;
  timing.name = "B, old window";
  timing.leastSilenceUs = 0;
  return timing;
}();

// Build B with its first-byte wait as it was: two ticks from the tick in
// progress (55 to 110 ms), and the next request keyed at once after it.
constexpr hart::TransactTiming kOldFirstByteBTiming = [] {
  hart::TransactTiming timing = hart::kBuildBTiming;
  timing.name = "B, old first-byte wait";
  timing.leastFirstByteUs = 0;
  timing.settleBeforeKeying = false;
  return timing;
}();

// The turnarounds of the replies of one exchange, in order: recorded as the
// real run makes them and replayed by its virtual rerun, so that both see
// the same line.
struct TurnaroundTape {
  bool replay = false;
  std::vector<uint32_t> us;
  size_t next = 0;
};

// One master on its own simulated line and clock.
struct Rig {
  Rig(Clock& clockIn, TurnaroundTape& tape, uint64_t batchUs, const hart::TransactTiming& timing)
      : clock(clockIn) {
    auto loop = std::make_shared<hart::sim::InstrumentLoop>();
    hart::sim::InstrumentConfig config;
    config.manufacturerId = kManufacturer;
    config.deviceType = kDeviceType;
    std::copy(kDeviceId, kDeviceId + 3, config.deviceId);
    config.preamblesRequired = 5;
    config.replyPreambles = 5;
    config.turnaroundUs = instrumentTurnaroundUs;
    config.turnaroundJitterUs = instrumentJitterUs;
    loop->Add(config);
    TurnaroundTape* t = &tape;
    auto backend = std::make_unique<hart::sim::SimulatedLine>(
        [loop, t](uint8_t byte, uint8_t lineFlags, uint64_t nowUs, std::vector<uint8_t>& reply,
                  uint32_t& turnaroundUs) {
          if (!loop->HearByte(byte, lineFlags, nowUs, reply, turnaroundUs)) return false;
          if (!t->replay) {
            t->us.push_back(turnaroundUs);
          } else if (t->next < t->us.size()) {
            turnaroundUs = t->us[t->next++];
          }
          // A rerun that asks for more replies than were recorded gets the
          // instrument's own turnaround.
          return true;
        },
        clock);
    backend->HandOverInBatches(batchUs);
    line = backend.get();
    modem = hart::StartModemLine(hart::ModemPort(std::move(backend), hart::kRxBufferBytes), timing,
                                 clock);
    device.preambleCount = 5;
    device.manufacturerId = kManufacturer;
    device.deviceType = kDeviceType;
    std::copy(kDeviceId, kDeviceId + 3, device.deviceId);
  }

  Clock& clock;
  std::unique_ptr<hart::ModemLineTransport> modem;
  hart::sim::SimulatedLine* line = nullptr;
  hart::DeviceIdentity device{};
};

// Keeps when the last attempt began.
class QuietDisplay final : public hart::ExchangeDisplay {
 public:
  explicit QuietDisplay(Clock& clock) : clock_(clock) {}
  bool KeyWaiting() override { return false; }
  void ShowAttempt(int attempt) override {
    attempts = attempt;
    lastAttemptUs = clock_.NowUs();
  }
  void ShowReceivedBytes(const char*) override {}
  void Pause(uint32_t) override {}
  int attempts = 0;
  uint64_t lastAttemptUs = 0;

 private:
  Clock& clock_;
};

using hart::bench::NowNs;

struct Attempted {
  uint16_t result;
  int attempts;
  int unanswered;  // attempts that got nothing within the first-byte wait
  uint64_t lastAttemptUs;
};

Attempted Exchange3(Rig& rig) {
  QuietDisplay display(rig.clock);
  // The modem line, counting the transactions that brought nothing back
  // within the first-byte wait.
  int unanswered = 0;
  hart::bench::WatchedTransport modemLine(*rig.modem, [&unanswered](hart::LinkResult r) {
    if (hart::LinkNoUsableReply(r)) ++unanswered;
  });
  const hart::LinkContext link{modemLine, display};
  uint8_t reply[kReplyCapacity];
  const uint16_t r =
      hart::ExchangeCommand(link, nullptr, 0, reply, kReplyCapacity, rig.device, 3).Value();
  return Attempted{r, display.attempts, unanswered, display.lastAttemptUs};
}

bool Succeeded(uint16_t result) { return result == kReplyCapacity * 256; }

// Where the floor of one exchange goes, read from its last attempt in the
// virtual rerun.
struct FloorParts {
  bool replied = false;      // the rerun got its reply: the parts mean something
  uint64_t totalUs = 0;      // the last attempt, from its start to the exchange's end
  uint64_t beforeKeyUs = 0;  // quiet-line window (build A), else 0
  uint64_t requestUs = 0;    // request on the wire, RTS on to RTS off
  uint64_t replyUs = 0;      // RTS off to the last character in: turnaround + reply wire time
  uint64_t tailUs = 0;       // the silence window that ends the reply (and a batch's wait)
};

// Reruns an exchange on a virtual clock from `startUs`, the instrument
// answering after the turnarounds the real run's replies had.
FloorParts VirtualFloor(const hart::TransactTiming& timing, uint64_t batchUs, uint64_t startUs,
                        const TurnaroundTape& recorded) {
  hart::VirtualClock clock(startUs);
  TurnaroundTape tape = recorded;
  tape.replay = true;
  tape.next = 0;
  Rig rig(clock, tape, batchUs, timing);
  const Attempted a = Exchange3(rig);
  FloorParts p;
  if (!Succeeded(a.result)) return p;
  p.replied = true;
  const uint64_t attemptUs = a.lastAttemptUs;
  p.totalUs = clock.NowUs() - attemptUs;
  const auto& log = rig.line->LineLog();
  uint64_t rtsOnUs = attemptUs;
  uint64_t rtsOffUs = attemptUs;
  for (size_t i = 1; i < log.size(); ++i) {
    if (log[i].atUs < attemptUs) continue;
    if (log[i].lines & hart::kLineRts) {
      rtsOnUs = log[i].atUs;
    } else {
      rtsOffUs = log[i].atUs;
    }
  }
  p.beforeKeyUs = rtsOnUs - attemptUs;
  p.requestUs = rtsOffUs - rtsOnUs;
  // The reply is 5 preambles and 35 frame bytes; its last character is in a
  // turnaround plus its wire time after RTS drops.
  const uint32_t lastTurnaroundUs = tape.next > 0 ? tape.us[tape.next - 1] : 0;
  p.replyUs = lastTurnaroundUs + hart::WireTimeUs(5 + 35);
  p.tailUs = p.totalUs - std::min(p.totalUs, p.beforeKeyUs + p.requestUs + p.replyUs);
  return p;
}

template <typename T>
T Median(std::vector<T> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double Ms(uint64_t us) { return static_cast<double>(us) / 1000.0; }

struct Configuration {
  const hart::TransactTiming* timing;
  uint64_t batchUs;  // 0: paced
  bool counts;       // its failures count in the exit status
};

// What one configuration's exchanges came to.
struct Figures {
  int exchanges = 0;
  int retries = 0;     // attempts beyond the first, over all exchanges
  int unanswered = 0;  // attempts with nothing within the first-byte wait
  int retried = 0;     // exchanges that needed more than one attempt
  int failed = 0;      // exchanges that failed all attempts
  std::vector<uint64_t> wallUs;
  std::vector<uint64_t> floorUs;
  std::vector<int64_t> overheadUs;
  std::vector<FloorParts> parts;
  uint64_t cpuNs = 0;
  uint64_t wallNs = 0;
};

Figures Exchanges(const Configuration& c, int exchanges, Clock& clock) {
  TurnaroundTape tape;
  Rig rig(clock, tape, c.batchUs, *c.timing);
  Figures f;
  f.exchanges = exchanges;
  for (int i = 0; i < exchanges; ++i) {
    // A pause between exchanges, as a monitor's redraw makes, of a varying
    // length so that the exchanges start at spread places within the tick.
    clock.SleepUntilUs(clock.NowUs() + 30'000 + (static_cast<uint64_t>(i) * 7'919) % 54'945);
    tape.us.clear();
    const uint64_t startUs = clock.NowUs();
    const uint64_t wall0 = NowNs(CLOCK_MONOTONIC);
    const uint64_t cpu0 = NowNs(CLOCK_THREAD_CPUTIME_ID);
    const Attempted a = Exchange3(rig);
    f.cpuNs += NowNs(CLOCK_THREAD_CPUTIME_ID) - cpu0;
    f.wallNs += NowNs(CLOCK_MONOTONIC) - wall0;
    const uint64_t endUs = clock.NowUs();

    f.wallUs.push_back(endUs - startUs);
    f.retries += std::max(a.attempts - 1, 0);
    f.unanswered += a.unanswered;
    if (a.attempts > 1) ++f.retried;
    if (!Succeeded(a.result)) ++f.failed;
    const FloorParts p = VirtualFloor(*c.timing, c.batchUs, startUs, tape);
    if (!p.replied) continue;
    f.floorUs.push_back(p.totalUs);
    f.overheadUs.push_back(static_cast<int64_t>(endUs - startUs) - static_cast<int64_t>(p.totalUs));
    f.parts.push_back(p);
  }
  return f;
}

// Flows beside the line's in one fiber loop, as a watch of many HART-IP
// ports has them: each wakes every half second, all at the same moment,
// and works as long as a HART-IP reading takes (about 35 us of CPU) before
// it waits again.
struct Beside {
  int flows = 0;      // 0: the line's exchanges run on their own
  bool timed = true;  // the line's flow is timed, as hartctl's watch spawns it
};
constexpr uint64_t kBesidePeriodUs = 500'000;
constexpr uint64_t kBesideWorkUs = 35;

Figures RunConfiguration(const Configuration& c, int exchanges, const Beside& beside) {
  hart::RealClock real;
  if (beside.flows == 0) return Exchanges(c, exchanges, real);
  hart::FiberLoop loop(real);
  Clock& time = loop.Time();
  bool done = false;
  Figures f;
  loop.Spawn(
      [&] {
        f = Exchanges(c, exchanges, time);
        done = true;
      },
      beside.timed ? hart::FiberLoop::Timing::kTimed : hart::FiberLoop::Timing::kOrdinary);
  for (int k = 0; k < beside.flows; ++k) {
    loop.Spawn([&] {
      while (!done) {
        time.SleepUntilUs((time.NowUs() / kBesidePeriodUs + 1) * kBesidePeriodUs);
        const uint64_t untilUs = real.NowUs() + kBesideWorkUs;
        while (real.NowUs() < untilUs) {
        }
      }
    });
  }
  loop.Run();
  return f;
}

void Print(const Configuration& c, const Figures& f) {
  std::printf("build %s, reply %s:\n", c.timing->name,
              c.batchUs == 0 ? "paced at 1200 baud" : "in 16 ms USB batches");
  std::printf("  %d exchanges: %.1f retries per 100, %d needed more than one attempt, %d failed\n",
              f.exchanges, 100.0 * f.retries / f.exchanges, f.retried, f.failed);
  std::printf(
      "    attempts that got no reply within the first-byte wait: %d; replies taken cut or "
      "refused: %d\n",
      f.unanswered, f.retries + f.failed - f.unanswered);
  std::printf("  exchange time       median %8.1f ms   (every exchange)\n", Ms(Median(f.wallUs)));
  if (f.parts.empty()) {
    std::printf("  no exchange got a reply: no floor\n");
    return;
  }
  auto range = [](const std::vector<FloorParts>& parts, uint64_t FloorParts::*part) {
    uint64_t lo = UINT64_MAX, hi = 0;
    for (const FloorParts& p : parts) {
      lo = std::min(lo, p.*part);
      hi = std::max(hi, p.*part);
    }
    return std::pair<double, double>{Ms(lo), Ms(hi)};
  };
  const auto [minFloor, maxFloor] = std::minmax_element(f.floorUs.begin(), f.floorUs.end());
  const auto [minOver, maxOver] = std::minmax_element(f.overheadUs.begin(), f.overheadUs.end());
  const auto quiet = range(f.parts, &FloorParts::beforeKeyUs);
  const auto reply = range(f.parts, &FloorParts::replyUs);
  const auto tail = range(f.parts, &FloorParts::tailUs);
  std::printf("  floor (one attempt) median %8.1f ms   (min %.1f, max %.1f; %zu exchanges)\n",
              Ms(Median(f.floorUs)), Ms(*minFloor), Ms(*maxFloor), f.floorUs.size());
  std::printf("    quiet-line window        %8.1f .. %.1f ms\n", quiet.first, quiet.second);
  std::printf("    request on the wire      %8.1f ms   (14 characters, RTS on to RTS off)\n",
              Ms(f.parts.front().requestUs));  // the same for every exchange
  std::printf("    turnaround + reply wire  %8.1f .. %.1f ms   (%.0f..%.0f ms + 40 characters)\n",
              reply.first, reply.second, Ms(instrumentTurnaroundUs),
              Ms(instrumentTurnaroundUs + instrumentJitterUs));
  std::printf("    silence ending the reply %8.1f .. %.1f ms\n", tail.first, tail.second);
  std::printf("  overhead over floor median %8.3f ms   (min %.3f, max %.3f; retries included)\n",
              static_cast<double>(Median(f.overheadUs)) / 1000.0,
              static_cast<double>(*minOver) / 1000.0, static_cast<double>(*maxOver) / 1000.0);
  std::printf("  CPU per exchange           %8.3f ms   (%.3f %% of wall time)\n",
              static_cast<double>(f.cpuNs) / f.exchanges / 1e6,
              100.0 * static_cast<double>(f.cpuNs) / static_cast<double>(f.wallNs));
}

// ---------------------------------------------------------------- hartsim

// One configuration on the real hartsim: a build, the way its characters
// come (straight, or through a relay of 10 ms, paced or in batches) and the
// instrument's turnaround.
struct OnHartsim {
  const hart::TransactTiming* timing;
  bool relay;
  uint64_t batchUs;
  uint32_t turnaroundMs;
  bool counts;
};

struct HartsimFigures {
  int exchanges = 0;
  int retries = 0;
  int failed = 0;
  bool opened = false;
};

constexpr uint64_t kRelayDelayUs = 10'000;

HartsimFigures ExchangesOnHartsim(const OnHartsim& c, int exchanges) {
  HartsimFigures f;
  char instrument[160];
  std::snprintf(instrument, sizeof instrument,
                "address=0,manufacturer=0x26,device-type=5,device-id=010203,preambles=5,"
                "reply-preambles=5,variables=4,turnaround=%u",
                c.turnaroundMs);
  hart::bench::Spawned sim({HARTSIM_PATH, "--instrument", instrument});
  if (sim.FirstLine().empty()) return f;
  std::unique_ptr<hart::bench::SerialRelay> relay;
  std::string path = sim.FirstLine();
  if (c.relay) {
    relay = std::make_unique<hart::bench::SerialRelay>(path, kRelayDelayUs, c.batchUs);
    path = relay->Path();
    if (path.empty()) return f;
  }
  hart::RealClock clock;
  std::string why;
  std::unique_ptr<hart::ModemLineTransport> modem =
      hart::OpenModemLine(hart::SerialOpener(path, clock), path, *c.timing, clock, why);
  if (!modem) return f;
  f.opened = true;
  hart::DeviceIdentity device{};
  device.preambleCount = 5;
  device.manufacturerId = kManufacturer;
  device.deviceType = kDeviceType;
  std::copy(kDeviceId, kDeviceId + 3, device.deviceId);
  f.exchanges = exchanges;
  for (int i = 0; i < exchanges; ++i) {
    clock.SleepUntilUs(clock.NowUs() + 30'000 + (static_cast<uint64_t>(i) * 7'919) % 54'945);
    QuietDisplay display(clock);
    uint8_t reply[kReplyCapacity];
    const uint16_t r = hart::ExchangeCommand(hart::LinkContext{*modem, display}, nullptr, 0, reply,
                                             kReplyCapacity, device, 3)
                           .Value();
    f.retries += std::max(display.attempts - 1, 0);
    if (!Succeeded(r)) ++f.failed;
  }
  return f;
}

int RunOnHartsim(int exchanges) {
  const hart::TransactTiming* timings[] = {&hart::kBuildATiming, &hart::kBuildBTiming,
                                           &kOldFirstByteBTiming};
  const struct {
    const char* name;
    bool relay;
    uint64_t batchUs;
  } deliveries[] = {{"pty, paced", false, 0},
                    {"relay +10 ms, paced", true, 0},
                    {"relay +10 ms, 16 ms batches", true, kUsbBatchUs}};
  const uint32_t turnarounds[] = {0, 10, 20, 30, 40, 50, 60};
  std::vector<OnHartsim> configurations;
  for (const auto& d : deliveries) {
    for (const hart::TransactTiming* timing : timings) {
      for (uint32_t t : turnarounds) {
        configurations.push_back({timing, d.relay, d.batchUs, t, timing != &kOldFirstByteBTiming});
      }
    }
  }
  std::printf(
      "link_bench --hartsim: command 3 (24 data bytes) to hartsim on a pseudo-terminal, its\n"
      "characters paced at 1200 baud, %d exchanges per configuration, all side by side.\n"
      "Retries per 100 exchanges (failed exchanges in brackets), by the instrument's\n"
      "turnaround in ms (through the relay, 10 ms more):\n\n",
      exchanges);
  std::vector<HartsimFigures> figures(configurations.size());
  std::vector<std::thread> runs;
  for (size_t k = 0; k < configurations.size(); ++k) {
    runs.emplace_back([&, k] { figures[k] = ExchangesOnHartsim(configurations[k], exchanges); });
  }
  for (std::thread& run : runs) run.join();
  std::printf("  %-28s %-24s", "delivery", "build");
  for (uint32_t t : turnarounds) std::printf(" %8u", t);
  std::printf("\n");
  int failures = 0;
  size_t k = 0;
  for (const auto& d : deliveries) {
    for (const hart::TransactTiming* timing : timings) {
      std::printf("  %-28s %-24s", d.name, timing->name);
      for (size_t t = 0; t < std::size(turnarounds); ++t, ++k) {
        const HartsimFigures& f = figures[k];
        if (!f.opened) {
          std::printf(" %8s", "-");
          ++failures;
          continue;
        }
        char cell[32];
        if (f.failed > 0) {
          std::snprintf(cell, sizeof cell, "%.0f(%d)", 100.0 * f.retries / f.exchanges, f.failed);
        } else {
          std::snprintf(cell, sizeof cell, "%.0f", 100.0 * f.retries / f.exchanges);
        }
        std::printf(" %8s", cell);
        if (configurations[k].counts) failures += f.failed;
      }
      std::printf("\n");
    }
  }
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  int exchanges = 100;
  bool oldWindow = false;
  bool oldFirstByte = false;
  Beside beside;
  bool onHartsim = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--hartsim") == 0) {
      onHartsim = true;
    } else if (std::strcmp(argv[i], "--old-b-window") == 0) {
      oldWindow = true;
    } else if (std::strcmp(argv[i], "--turnaround-ms") == 0 && i + 1 < argc) {
      unsigned lo = 0, hi = 0;
      if (std::sscanf(argv[++i], "%u-%u", &lo, &hi) == 2 && lo <= hi && hi <= 1000) {
        instrumentTurnaroundUs = lo * 1000;
        instrumentJitterUs = (hi - lo) * 1000;
      }
    } else if (std::strcmp(argv[i], "--old-b-first-byte") == 0) {
      oldFirstByte = true;
    } else if (std::strcmp(argv[i], "--beside-flows") == 0 && i + 1 < argc) {
      beside.flows = std::max(0, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--untimed") == 0) {
      beside.timed = false;
    } else {
      exchanges = std::max(1, std::atoi(argv[i]));
    }
  }
  if (onHartsim) return RunOnHartsim(exchanges);
  std::vector<Configuration> configurations;
  for (uint64_t batchUs : {uint64_t{0}, kUsbBatchUs}) {
    configurations.push_back({&hart::kBuildATiming, batchUs, true});
    configurations.push_back({&hart::kBuildBTiming, batchUs, true});
    if (oldWindow) configurations.push_back({&kOldBuildBTiming, batchUs, false});
    if (oldFirstByte) configurations.push_back({&kOldFirstByteBTiming, batchUs, false});
  }
  std::printf(
      "link_bench: command 3 (24 data bytes) to one simulated transmitter whose turnaround\n"
      "varies from %.0f to %.0f ms, real time, %d exchanges per configuration, run side by\n"
      "side. The floor of each exchange is its last attempt rerun on a virtual clock from\n"
      "the same start, so at the same place in the 54.9 ms tick, with zero processing\n"
      "time: the waits counted in whole ticks then last exactly as long as that start\n"
      "makes them. Retries are overhead, not floor.\n\n",
      Ms(instrumentTurnaroundUs), Ms(instrumentTurnaroundUs + instrumentJitterUs), exchanges);
  if (beside.flows > 0) {
    std::printf(
        "Each configuration's exchanges run as a %s flow of a fiber loop beside %d flows\n"
        "that all wake every %.1f s and each work %.0f us, as a watch of as many HART-IP\n"
        "ports has them (the CPU figures include their work).\n\n",
        beside.timed ? "timed" : "ordinary", beside.flows, Ms(kBesidePeriodUs) / 1000.0,
        static_cast<double>(kBesideWorkUs));
  }
  std::vector<Figures> figures(configurations.size());
  std::vector<std::thread> runs;
  for (size_t k = 0; k < configurations.size(); ++k) {
    runs.emplace_back(
        [&, k] { figures[k] = RunConfiguration(configurations[k], exchanges, beside); });
  }
  for (std::thread& run : runs) run.join();
  int failures = 0;
  for (size_t k = 0; k < configurations.size(); ++k) {
    Print(configurations[k], figures[k]);
    std::printf("\n");
    if (configurations[k].counts) failures += figures[k].failed;
  }
  // A failed exchange is a fault of the link, not a figure.
  return failures == 0 ? 0 : 1;
}
