// Command 3 exchanges against the simulated line in real time, with the
// timing of each build: how long an exchange takes, how much of that the
// wire and the mandated waits force, what the rest costs, and how much CPU
// the master burns while it waits.
//
// The floor of one exchange is found by running the very same exchange on a
// virtual clock started at the same moment (so at the same place within the
// 18.2/s tick) with no processing time at all: the tick-quantized waits then
// come out exactly as they would for that start, and real minus virtual is
// the overhead of that exchange.
//
// Usage: link_bench [exchanges-per-build]   (default 30)
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "core/frame.h"
#include "link/exchange.h"
#include "link/master_session.h"
#include "link/transact.h"
#include "platform/clock.h"
#include "simline/simulated_line.h"
#ifdef HART_BENCH_WITH_INSTRUMENTS
#include "sim/instrument.h"
#endif

namespace {

using hart::Clock;

// The instrument under test: manufacturer 0x26, device type 0x05, device
// number 01 02 03, 5 preambles each way, 20 ms turnaround.
constexpr uint8_t kManufacturer = 0x26;
constexpr uint8_t kDeviceType = 0x05;
constexpr uint8_t kDeviceId[3] = {0x01, 0x02, 0x03};
constexpr uint32_t kTurnaroundUs = 20'000;
constexpr uint8_t kReplyCapacity = 24;

#ifndef HART_BENCH_WITH_INSTRUMENTS
// A stand-in transmitter that answers command 3 in long frames: it picks
// whole request frames out of the characters it hears.
class Command3Responder {
 public:
  bool Hear(uint8_t byte, std::vector<uint8_t>& reply, uint32_t& turnaroundUs) {
    if (frame_.empty()) {
      if (byte == hart::kPreamble) {
        ++preambles_;
        return false;
      }
      if (byte != hart::kLongRequestDelimiter || preambles_ < 2) {
        preambles_ = 0;
        return false;
      }
    }
    frame_.push_back(byte);
    if (frame_.size() < 8 || frame_.size() < size_t{8} + frame_[7] + 1) return false;
    std::vector<uint8_t> frame;
    frame.swap(frame_);
    preambles_ = 0;
    if (frame[6] != 3) return false;
    reply.assign(5, hart::kPreamble);
    reply.push_back(hart::kLongReplyDelimiter);
    reply.insert(reply.end(), frame.begin() + 1, frame.begin() + 7);
    reply.push_back(2 + 24);
    reply.push_back(0);
    reply.push_back(0);
    const uint8_t data[24] = {0x00, 0x00, 0x00, 0x00, 0x0C, 0x42, 0x48, 0x00,
                              0x00, 0x0C, 0x41, 0x20, 0x00, 0x00, 0x20, 0x40,
                              0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    reply.insert(reply.end(), data, data + 24);
    reply.push_back(hart::ComputeChecksum(reply.data() + 5, reply.size() - 5));
    turnaroundUs = kTurnaroundUs;
    return true;
  }

 private:
  std::vector<uint8_t> frame_;
  int preambles_ = 0;
};
#endif

// One master on its own simulated line and clock.
struct Rig {
  explicit Rig(Clock& clockIn) : clock(clockIn) {
#ifdef HART_BENCH_WITH_INSTRUMENTS
    auto loop = std::make_shared<hart::sim::InstrumentLoop>();
    hart::sim::InstrumentConfig config;
    config.manufacturerId = kManufacturer;
    config.deviceType = kDeviceType;
    std::copy(kDeviceId, kDeviceId + 3, config.deviceId);
    config.preamblesRequired = 5;
    config.replyPreambles = 5;
    config.turnaroundUs = kTurnaroundUs;
    loop->Add(config);
    auto backend = std::make_unique<hart::sim::SimulatedLine>(loop, clock);
#else
    auto responder = std::make_shared<Command3Responder>();
    auto backend = std::make_unique<hart::sim::SimulatedLine>(
        [responder](uint8_t byte, uint8_t, uint64_t, std::vector<uint8_t>& reply,
                    uint32_t& turnaroundUs) { return responder->Hear(byte, reply, turnaroundUs); },
        clock);
#endif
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

class QuietDisplay final : public hart::ExchangeDisplay {
 public:
  bool KeyWaiting() override { return false; }
  void ShowAttempt(int attempt) override { attempts = attempt; }
  void ShowReceivedBytes(const char*) override {}
  void Pause(uint32_t) override {}
  int attempts = 0;
};

uint64_t NowNs(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(ts.tv_nsec);
}

uint16_t Exchange3(Rig& rig, const hart::TransactTiming& timing, uint8_t* reply,
                   int* attempts = nullptr) {
  QuietDisplay display;
  const hart::LinkContext link{timing, rig.clock, display};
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
};

FloorParts VirtualFloor(const hart::TransactTiming& timing, uint64_t startUs, uint16_t& result) {
  hart::VirtualClock clock(startUs);
  Rig rig(clock);
  uint8_t reply[kReplyCapacity];
  FloorParts p;
  result = Exchange3(rig, timing, reply, &p.attempts);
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
  p.replyUs = kTurnaroundUs + hart::WireTimeUs(5 + 35);
  p.tailUs = p.totalUs - p.beforeKeyUs - p.requestUs - p.replyUs;
  return p;
}

template <typename T>
T Median(std::vector<T> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double Ms(uint64_t us) { return static_cast<double>(us) / 1000.0; }

int RunBuild(const hart::TransactTiming& timing, int exchanges) {
  hart::RealClock clock;
  Rig rig(clock);
  uint8_t reply[kReplyCapacity];
  std::vector<uint64_t> wallUs;
  std::vector<uint64_t> floorUs;
  std::vector<int64_t> overheadUs;
  std::vector<FloorParts> parts;
  uint64_t cpuNsTotal = 0;
  uint64_t wallNsTotal = 0;
  int failures = 0;

  for (int i = 0; i < exchanges; ++i) {
    // A pause between exchanges, as a monitor's redraw makes, of a varying
    // length so that the exchanges start at spread places within the tick.
    clock.SleepUntilUs(clock.NowUs() + 30'000 + (static_cast<uint64_t>(i) * 7'919) % 54'945);
    const uint64_t startUs = clock.NowUs();
    const uint64_t wall0 = NowNs(CLOCK_MONOTONIC);
    const uint64_t cpu0 = NowNs(CLOCK_PROCESS_CPUTIME_ID);
    const uint16_t r = Exchange3(rig, timing, reply);
    const uint64_t cpu1 = NowNs(CLOCK_PROCESS_CPUTIME_ID);
    const uint64_t wall1 = NowNs(CLOCK_MONOTONIC);
    const uint64_t endUs = clock.NowUs();

    uint16_t virtualResult = 0;
    const FloorParts p = VirtualFloor(timing, startUs, virtualResult);
    if (r != kReplyCapacity * 256 || virtualResult != r) ++failures;
    wallUs.push_back(endUs - startUs);
    floorUs.push_back(p.totalUs);
    overheadUs.push_back(static_cast<int64_t>(endUs - startUs) - static_cast<int64_t>(p.totalUs));
    parts.push_back(p);
    cpuNsTotal += cpu1 - cpu0;
    wallNsTotal += wall1 - wall0;
  }

  // The parts of the floor are read from exchanges done in one attempt.
  std::vector<uint64_t> quiet;
  std::vector<uint64_t> tail;
  int retried = 0;
  for (const FloorParts& p : parts) {
    if (p.attempts != 1) {
      ++retried;
      continue;
    }
    quiet.push_back(p.beforeKeyUs);
    tail.push_back(p.tailUs);
  }
  if (quiet.empty()) {
    std::printf("build %s: no exchange succeeded at the first attempt\n", timing.name);
    return failures + 1;
  }
  const auto [minFloor, maxFloor] = std::minmax_element(floorUs.begin(), floorUs.end());
  const auto [minQuiet, maxQuiet] = std::minmax_element(quiet.begin(), quiet.end());
  const auto [minTail, maxTail] = std::minmax_element(tail.begin(), tail.end());
  const auto [minOver, maxOver] = std::minmax_element(overheadUs.begin(), overheadUs.end());
  const double cpuPerExchangeMs = static_cast<double>(cpuNsTotal) / exchanges / 1e6;
  const double cpuPercent =
      100.0 * static_cast<double>(cpuNsTotal) / static_cast<double>(wallNsTotal);

  std::printf("build %s: %d command 3 exchanges, %d needed more than one attempt, %d failed\n",
              timing.name, exchanges, retried, failures);
  std::printf("  exchange time       median %8.1f ms\n", Ms(Median(wallUs)));
  std::printf("  floor               median %8.1f ms   (min %.1f, max %.1f)\n", Ms(Median(floorUs)),
              Ms(*minFloor), Ms(*maxFloor));
  std::printf("    quiet-line window        %8.1f .. %.1f ms\n", Ms(*minQuiet), Ms(*maxQuiet));
  std::printf("    request on the wire      %8.1f ms   (14 characters, RTS on to RTS off)\n",
              Ms(parts.front().requestUs));  // the same for every exchange
  std::printf("    turnaround + reply wire  %8.1f ms   (%.1f + 40 characters)\n",
              Ms(parts.front().replyUs), Ms(kTurnaroundUs));
  std::printf("    silence ending the reply %8.1f .. %.1f ms\n", Ms(*minTail), Ms(*maxTail));
  std::printf("  overhead over floor median %8.3f ms   (min %.3f, max %.3f)\n",
              static_cast<double>(Median(overheadUs)) / 1000.0,
              static_cast<double>(*minOver) / 1000.0, static_cast<double>(*maxOver) / 1000.0);
  std::printf("  CPU per exchange           %8.3f ms   (%.3f %% of wall time)\n", cpuPerExchangeMs,
              cpuPercent);
  if (retried > 0 && !timing.quietLineCheck) {
    std::printf(
        "  (a reply whose first character comes in the last character time of a tick is\n"
        "  cut after that character by the one-tick silence window; the retry starts on\n"
        "  a tick boundary, so the same phase can come back on every attempt)\n");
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
  RunBuild(hart::kBuildATiming, exchanges);
  std::printf("\n");
  RunBuild(hart::kBuildBTiming, exchanges);
  return 0;
}
