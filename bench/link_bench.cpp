// Command 3 exchanges against the simulated line in real time, with the
// timing of each build: how long an exchange takes, how much of that the
// wire and the mandated waits force, what the rest costs, and how much CPU
// the master burns while it waits.
//
// The floor of one exchange is found by running the very same exchange on a
// virtual clock started at the same moment (so at the same place within the
// 18.2/s tick) with no processing time at all: the tick-quantized waits then
// come out exactly as they would for that start, and real minus virtual is
// the overhead of that exchange. The instrument's turnaround varies from
// reply to reply; the rerun replays the turnarounds the real replies had.
// Where the rerun still goes another way than the real run (another result,
// another number of attempts, or an end in another tick), the exchange is
// left out of the figures and counted.
// The exit status is non-zero when any exchange failed.
//
// Usage: link_bench [exchanges-per-build]   (default 30)
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "bench/bench_support.h"
#include "core/frame.h"
#include "link/exchange.h"
#include "link/master_session.h"
#include "link/transact.h"
#include "link/transport.h"
#include "platform/clock.h"
#include "sim/instrument.h"
#include "simline/simulated_line.h"

namespace {

using hart::Clock;

// The instrument under test: manufacturer 0x26, device type 0x05, device
// number 01 02 03, 5 preambles each way, and the turnaround of the
// simulator's own loop: 10 ms plus up to 40 ms more, varying from reply to
// reply as a real transmitter's does. A fixed turnaround would let build B
// lock onto one phase of the tick and keep it on every retry.
constexpr uint8_t kManufacturer = 0x26;
constexpr uint8_t kDeviceType = 0x05;
constexpr uint8_t kDeviceId[3] = {0x01, 0x02, 0x03};
constexpr uint32_t kTurnaroundUs = 10'000;
constexpr uint32_t kTurnaroundJitterUs = 40'000;
constexpr uint8_t kReplyCapacity = 24;

// The turnarounds of the replies of one exchange, in order: recorded as the
// real run makes them and replayed by its virtual rerun, so that both see
// the same line.
struct TurnaroundTape {
  bool replay = false;
  std::vector<uint32_t> us;
  size_t next = 0;
  bool ranOut = false;  // the rerun asked for more replies than were recorded
};

// One master on its own simulated line and clock.
struct Rig {
  Rig(Clock& clockIn, TurnaroundTape& tape) : clock(clockIn) {
    auto loop = std::make_shared<hart::sim::InstrumentLoop>();
    hart::sim::InstrumentConfig config;
    config.manufacturerId = kManufacturer;
    config.deviceType = kDeviceType;
    std::copy(kDeviceId, kDeviceId + 3, config.deviceId);
    config.preamblesRequired = 5;
    config.replyPreambles = 5;
    config.turnaroundUs = kTurnaroundUs;
    config.turnaroundJitterUs = kTurnaroundJitterUs;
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
          } else {
            t->ranOut = true;
          }
          return true;
        },
        clock);
    line = backend.get();
    session.port = hart::ModemPort(std::move(backend), hart::kRxBufferBytes);
    hart::PortSetLine(session.port, 1, hart::kLineDtr);
    hart::PortSetLine(session.port, 0, hart::kLineRts);
    device.preambleCount = 5;
    device.manufacturerId = kManufacturer;
    device.deviceType = kDeviceType;
    std::copy(kDeviceId, kDeviceId + 3, device.deviceId);
  }

  Clock& clock;
  hart::MasterSession session;
  hart::sim::SimulatedLine* line = nullptr;
  hart::DeviceIdentity device{};
};

using hart::bench::NowNs;
using hart::bench::QuietDisplay;

uint16_t Exchange3(Rig& rig, const hart::TransactTiming& timing, uint8_t* reply,
                   int* attempts = nullptr) {
  QuietDisplay display;
  hart::ModemLineTransport modemLine(timing, rig.clock);
  const hart::LinkContext link{modemLine, display};
  const uint16_t r =
      hart::ExchangeCommand(rig.session, link, nullptr, 0, reply, kReplyCapacity, rig.device, 3);
  if (attempts) *attempts = display.attempts;
  return r;
}

// Where the floor of one exchange goes, read from the virtual run's line.
struct FloorParts {
  int attempts = 0;
  uint64_t totalUs = 0;
  uint64_t beforeKeyUs = 0;  // quiet-line window (build A), else 0
  uint64_t requestUs = 0;    // request on the wire, RTS on to RTS off
  uint64_t replyUs = 0;      // RTS off to the last character in: turnaround + reply wire time
  uint64_t tailUs = 0;       // the silence window that ends the reply
  bool ranOut = false;       // the rerun needed a reply the real run never got
};

// Reruns an exchange on a virtual clock from `startUs`, the instrument
// answering after the turnarounds the real run's replies had.
FloorParts VirtualFloor(const hart::TransactTiming& timing, uint64_t startUs,
                        const TurnaroundTape& recorded, uint16_t& result) {
  hart::VirtualClock clock(startUs);
  TurnaroundTape tape = recorded;
  tape.replay = true;
  tape.next = 0;
  Rig rig(clock, tape);
  uint8_t reply[kReplyCapacity];
  FloorParts p;
  result = Exchange3(rig, timing, reply, &p.attempts);
  p.ranOut = tape.ranOut;
  p.totalUs = clock.NowUs() - startUs;
  const auto& log = rig.line->LineLog();
  uint64_t rtsOnUs = startUs;
  uint64_t rtsOffUs = startUs;
  for (size_t i = 1; i < log.size(); ++i) {
    if (log[i].atUs < startUs) continue;
    if (log[i].lines & hart::kLineRts) {
      rtsOnUs = log[i].atUs;
    } else {
      rtsOffUs = log[i].atUs;
    }
  }
  p.beforeKeyUs = rtsOnUs - startUs;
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

// Runs `exchanges` exchanges in one build and prints its figures. Returns the
// number of exchanges that failed.
int RunBuild(const hart::TransactTiming& timing, int exchanges) {
  hart::RealClock clock;
  TurnaroundTape tape;
  Rig rig(clock, tape);
  uint8_t reply[kReplyCapacity];
  // Figures of the exchanges whose virtual rerun came out as the real run.
  std::vector<uint64_t> wallUs;
  std::vector<uint64_t> floorUs;
  std::vector<int64_t> overheadUs;
  std::vector<FloorParts> parts;
  uint64_t cpuNsTotal = 0;
  uint64_t wallNsTotal = 0;
  int failures = 0;
  int differing = 0;

  for (int i = 0; i < exchanges; ++i) {
    // A pause between exchanges, as a monitor's redraw makes, of a varying
    // length so that the exchanges start at spread places within the tick.
    clock.SleepUntilUs(clock.NowUs() + 30'000 + (static_cast<uint64_t>(i) * 7'919) % 54'945);
    tape.us.clear();
    const uint64_t startUs = clock.NowUs();
    const uint64_t wall0 = NowNs(CLOCK_MONOTONIC);
    const uint64_t cpu0 = NowNs(CLOCK_PROCESS_CPUTIME_ID);
    int attempts = 0;
    const uint16_t r = Exchange3(rig, timing, reply, &attempts);
    const uint64_t cpu1 = NowNs(CLOCK_PROCESS_CPUTIME_ID);
    const uint64_t wall1 = NowNs(CLOCK_MONOTONIC);
    const uint64_t endUs = clock.NowUs();
    cpuNsTotal += cpu1 - cpu0;
    wallNsTotal += wall1 - wall0;

    if (r != kReplyCapacity * 256) {
      ++failures;
      std::printf("build %s: exchange %d failed: result %u after %d attempts\n", timing.name, i + 1,
                  r, attempts);
      continue;  // a failure is no figure of how long an exchange takes
    }
    uint16_t virtualResult = 0;
    const FloorParts p = VirtualFloor(timing, startUs, tape, virtualResult);
    // Every exchange ends on a silence window, so on a tick boundary: one
    // that ends in another tick than its rerun went another way through the
    // tick-counted waits (a real wake-up late enough to see a character the
    // rerun saw only a window later, or a wait begun a tick later), and so
    // does one with another result or attempt count. Its rerun is not its
    // floor.
    if (virtualResult != r || p.attempts != attempts || p.ranOut ||
        Clock::TickAt(endUs) != Clock::TickAt(startUs + p.totalUs)) {
      ++differing;
      continue;
    }
    wallUs.push_back(endUs - startUs);
    floorUs.push_back(p.totalUs);
    overheadUs.push_back(static_cast<int64_t>(endUs - startUs) - static_cast<int64_t>(p.totalUs));
    parts.push_back(p);
  }

  std::printf(
      "build %s: %d command 3 exchanges, %d failed, %d left out (the virtual rerun went "
      "another way)\n",
      timing.name, exchanges, failures, differing);
  // The parts of the floor are read from exchanges done in one attempt.
  std::vector<uint64_t> quiet;
  std::vector<uint64_t> replyWire;
  std::vector<uint64_t> tail;
  int retried = 0;
  for (const FloorParts& p : parts) {
    if (p.attempts != 1) {
      ++retried;
      continue;
    }
    quiet.push_back(p.beforeKeyUs);
    replyWire.push_back(p.replyUs);
    tail.push_back(p.tailUs);
  }
  if (quiet.empty()) {
    std::printf("  no compared exchange succeeded at the first attempt\n");
    return failures;
  }
  const auto [minFloor, maxFloor] = std::minmax_element(floorUs.begin(), floorUs.end());
  const auto [minQuiet, maxQuiet] = std::minmax_element(quiet.begin(), quiet.end());
  const auto [minReply, maxReply] = std::minmax_element(replyWire.begin(), replyWire.end());
  const auto [minTail, maxTail] = std::minmax_element(tail.begin(), tail.end());
  const auto [minOver, maxOver] = std::minmax_element(overheadUs.begin(), overheadUs.end());
  const double cpuPerExchangeMs = static_cast<double>(cpuNsTotal) / exchanges / 1e6;
  const double cpuPercent =
      100.0 * static_cast<double>(cpuNsTotal) / static_cast<double>(wallNsTotal);

  std::printf("  of %zu compared, %d needed more than one attempt\n", parts.size(), retried);
  std::printf("  exchange time       median %8.1f ms\n", Ms(Median(wallUs)));
  std::printf("  floor               median %8.1f ms   (min %.1f, max %.1f)\n", Ms(Median(floorUs)),
              Ms(*minFloor), Ms(*maxFloor));
  std::printf("    quiet-line window        %8.1f .. %.1f ms\n", Ms(*minQuiet), Ms(*maxQuiet));
  std::printf("    request on the wire      %8.1f ms   (14 characters, RTS on to RTS off)\n",
              Ms(parts.front().requestUs));  // the same for every exchange
  std::printf("    turnaround + reply wire  %8.1f .. %.1f ms   (%.0f..%.0f ms + 40 characters)\n",
              Ms(*minReply), Ms(*maxReply), Ms(kTurnaroundUs),
              Ms(kTurnaroundUs + kTurnaroundJitterUs));
  std::printf("    silence ending the reply %8.1f .. %.1f ms\n", Ms(*minTail), Ms(*maxTail));
  std::printf("  overhead over floor median %8.3f ms   (min %.3f, max %.3f)\n",
              static_cast<double>(Median(overheadUs)) / 1000.0,
              static_cast<double>(*minOver) / 1000.0, static_cast<double>(*maxOver) / 1000.0);
  std::printf("  CPU per exchange           %8.3f ms   (%.3f %% of wall time)\n", cpuPerExchangeMs,
              cpuPercent);
  if (retried > 0 && !timing.quietLineCheck) {
    std::printf(
        "  (a reply whose first character comes in the last character time of a tick is\n"
        "  cut after that character by the one-tick silence window, and retried)\n");
  }
  return failures;
}

}  // namespace

int main(int argc, char** argv) {
  int exchanges = 30;
  if (argc > 1) exchanges = std::max(1, std::atoi(argv[1]));
  std::printf(
      "link_bench: command 3 (24 data bytes) to one simulated transmitter, real time.\n"
      "The floor of each exchange is the same exchange run on a virtual clock from the\n"
      "same start, so at the same place in the 54.9 ms tick, with zero processing time:\n"
      "the waits counted in whole ticks (quiet-line window, first-byte wait, the silence\n"
      "that ends the reply) then last exactly as long as that start makes them. The\n"
      "quiet-line and silence windows vary by up to one tick with the start phase;\n"
      "overhead is real minus floor, exchange by exchange.\n\n");
  int failures = RunBuild(hart::kBuildATiming, exchanges);
  std::printf("\n");
  failures += RunBuild(hart::kBuildBTiming, exchanges);
  // A failed exchange is a fault of the link, not a figure.
  return failures == 0 ? 0 : 1;
}
