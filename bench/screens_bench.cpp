// The read screens against the default simulated loop in real time, with
// the timing of each build: how long a whole search of polling addresses 0
// to 15 takes, how fast "Read Primary Variable" redraws, and how much CPU
// the master burns meanwhile. Then the same over HART-IP, TCP and UDP, to
// the simulator's server serving the same loop on a thread of its own.
//
// The floor of each run is the very same run on a virtual clock started at
// the same moment (so at the same place within the 18.2/s tick) with no
// processing time at all: wire time, turnarounds and the mandated waits and
// pauses, nothing else. The instruments' turnarounds vary from reply to
// reply; the rerun replays the turnarounds the real replies had.
//
// Usage: screens_bench [monitor-seconds]   (default 20)
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "master/actions.h"
#include "master/context.h"
#include "master/master_display.h"
#include "master/search.h"
#include "platform/clock.h"
#include "simulated_instruments/instrument.h"
#include "simulated_line/line.h"
#include "ui/backend.h"
#include "ui/keys.h"
#include "ui/text_ui.h"

namespace {

using hart::Clock;

// The turnarounds of the replies of one run, in order: recorded by the real
// run and replayed by its virtual rerun; and when each request was heard.
struct LineTape {
  bool replay = false;
  std::vector<uint32_t> turnaroundUs;
  size_t next = 0;
  bool ranOut = false;
  std::vector<uint64_t> heardUs;  // each request the loop answered
};

// A screen nobody looks at: it keeps what was presented, answers the
// prompts as they come (one key per wait) and has a key waiting from
// `quitAtUs` on.
class BenchBackend final : public hart::ui::Backend {
 public:
  explicit BenchBackend(Clock& clock) : clock_(clock) {}
  void Present(const hart::ui::Screen& screen) override {
    shown_ = screen;
    ++presents;
  }
  bool KeyAvailable() override { return pending_ >= 0 || QuitDue(); }
  int TakeKey() override {
    if (pending_ >= 0) {
      const int key = pending_;
      pending_ = -1;
      return key;
    }
    quitTaken_ = true;
    return quitKey;
  }
  bool WaitKey(uint64_t deadlineUs) override {
    if (firstWaitUs == 0) firstWaitUs = clock_.NowUs();
    if (KeyAvailable()) return true;
    if (!answers.empty()) {
      pending_ = answers.front();
      answers.pop_front();
      return true;
    }
    clock_.SleepUntilUs(std::min(deadlineUs, quitAtUs));
    return KeyAvailable();
  }

  std::deque<int> answers;
  uint64_t quitAtUs = UINT64_MAX;
  int quitKey = 0;
  uint64_t firstWaitUs = 0;  // the first time the screens waited for a key
  uint64_t presents = 0;

 private:
  bool QuitDue() { return !quitTaken_ && clock_.NowUs() >= quitAtUs; }
  Clock& clock_;
  hart::ui::Screen shown_;
  int pending_ = -1;
  bool quitTaken_ = false;
};

// The master, its screen and the default loop on one clock; over `network`
// when one is given, else on the simulated line.
struct Rig {
  Rig(Clock& clockIn, const hart::MasterBuild& build, LineTape& tape,
      hart::Transport* network = nullptr)
      : clock(clockIn),
        backend(clock),
        ui(backend, clock),
        display(ui, session),
        modemLine(hart::ModemPort(), build.line.timing, clock),
        context{ui, clock, session, build, display, network ? *network : modemLine} {
    auto loop = std::make_shared<hart::sim::InstrumentLoop>();
    for (const auto& config : hart::sim::DefaultLoop()) loop->Add(config);
    LineTape* t = &tape;
    Clock* c = &clock;
    auto line = std::make_unique<hart::sim::SimulatedLine>(
        [loop, t, c](uint8_t byte, uint8_t lineFlags, uint64_t nowUs, std::vector<uint8_t>& reply,
                     uint32_t& turnaroundUs) {
          if (!loop->HearByte(byte, lineFlags, nowUs, reply, turnaroundUs)) return false;
          t->heardUs.push_back(c->NowUs());
          if (!t->replay) {
            t->turnaroundUs.push_back(turnaroundUs);
          } else if (t->next < t->turnaroundUs.size()) {
            turnaroundUs = t->turnaroundUs[t->next++];
          } else {
            t->ranOut = true;
          }
          return true;
        },
        clock);
    modemLine.Port() = hart::ModemPort(std::move(line), hart::kRxBufferBytes);
    hart::PortSetLine(modemLine.Port(), 1, hart::kLineDtr);
    hart::PortSetLine(modemLine.Port(), 0, hart::kLineRts);
    session.portNumber = 1;
    session.statusWindow = ui.OpenWindow(19, 0, 21, 79, hart::ui::kBorderNone, 0x20, 0x20);
  }

  Clock& clock;
  BenchBackend backend;
  hart::ui::TextUi ui;
  hart::MasterSession session;
  hart::MasterDisplay display;
  hart::ModemLineTransport modemLine;
  hart::MasterContext context;
};

using hart::bench::NowNs;

double Ms(uint64_t us) { return static_cast<double>(us) / 1000.0; }

struct Run {
  uint64_t searchUs = 0;  // start to the choice prompt
  double passesPerS = 0;  // "Read Primary Variable" redraws a second
  int passes = 0;
  bool selected = false;
  bool ranOut = false;
};

// A search (choosing address 0), then "Read Primary Variable" for
// `monitorUs`. The search ends at its choice prompt; the update rate is
// taken from the moments the instrument heard command 3.
Run RunScreens(Clock& clock, const hart::MasterBuild& build, LineTape& tape, uint64_t monitorUs,
               uint64_t* cpuNs = nullptr, uint64_t* wallNs = nullptr,
               hart::Transport* network = nullptr) {
  Rig rig(clock, build, tape, network);
  rig.backend.answers = {hart::ui::KeyForChar('0'), hart::ui::kKeyEnter};
  Run run;
  const uint64_t startUs = clock.NowUs();
  // The master's own thread: over HART-IP the server runs on another.
  const uint64_t cpu0 = NowNs(CLOCK_THREAD_CPUTIME_ID);
  const uint64_t wall0 = NowNs(CLOCK_MONOTONIC);
  run.selected = hart::SearchInstruments(rig.context) == 1;
  run.searchUs = rig.backend.firstWaitUs - startUs;
  rig.session.instrumentSelected = run.selected ? 1 : 0;
  const size_t heardBefore = tape.heardUs.size();
  rig.backend.quitAtUs = clock.NowUs() + monitorUs;
  rig.backend.quitKey = hart::ui::KeyForChar('q');
  hart::ReadPrimaryVariable(rig.context);
  if (cpuNs) *cpuNs = NowNs(CLOCK_THREAD_CPUTIME_ID) - cpu0;
  if (wallNs) *wallNs = NowNs(CLOCK_MONOTONIC) - wall0;
  // The first request of the monitor is the range (command 15); the
  // passes are the command 3 requests after it.
  const std::vector<uint64_t> passes(tape.heardUs.begin() + static_cast<long>(heardBefore) + 1,
                                     tape.heardUs.end());
  run.passes = static_cast<int>(passes.size());
  if (passes.size() >= 2) {
    run.passesPerS = static_cast<double>(passes.size() - 1) * 1e6 /
                     static_cast<double>(passes.back() - passes.front());
  }
  run.ranOut = tape.ranOut;
  return run;
}

int RunBuild(const hart::MasterBuild& build, uint64_t monitorUs) {
  hart::RealClock clock;
  LineTape tape;
  uint64_t cpuNs = 0, wallNs = 0;
  const uint64_t startUs = clock.NowUs();
  const Run real = RunScreens(clock, build, tape, monitorUs, &cpuNs, &wallNs);

  hart::VirtualClock virtualClock(startUs);
  LineTape replay = tape;
  replay.replay = true;
  replay.next = 0;
  replay.heardUs.clear();
  const Run floor = RunScreens(virtualClock, build, replay, monitorUs);

  std::printf("%s (%s preambles in the search):\n", build.name,
              build.line.searchPreambles == 20 ? "20" : "5");
  if (!real.selected || !floor.selected) {
    std::printf("  the search found no instrument\n");
    return 1;
  }
  std::printf("  search of addresses 0-15   %9.1f ms   floor %9.1f ms   (%+.3f %%)\n",
              Ms(real.searchUs), Ms(floor.searchUs),
              100.0 * (static_cast<double>(real.searchUs) - static_cast<double>(floor.searchUs)) /
                  static_cast<double>(floor.searchUs));
  std::printf(
      "  Read Primary Variable      %9.3f /s   floor %9.3f /s   (%.2f %% of the floor's "
      "rate; %d and %d passes)\n",
      real.passesPerS, floor.passesPerS, 100.0 * real.passesPerS / floor.passesPerS, real.passes,
      floor.passes);
  std::printf("  CPU                        %9.1f ms   of %.1f s wall   (%.3f %%)\n",
              static_cast<double>(cpuNs) / 1e6, static_cast<double>(wallNs) / 1e9,
              100.0 * static_cast<double>(cpuNs) / static_cast<double>(wallNs));
  if (floor.ranOut) std::printf("  (the rerun needed replies the real run never had)\n");
  return 0;
}

// The search and the monitor over HART-IP to the default loop, in real
// time, beside the line's figures above.
int RunHartIp(bool udp, uint64_t monitorUs) {
  hart::bench::ServerThread server(hart::sim::DefaultLoop());
  if (server.Port() == 0) {
    std::printf("HART-IP over %s: the server does not open\n", udp ? "UDP" : "TCP");
    return 1;
  }
  hart::RealClock clock;
  hart::bench::ServerClient client(server, udp, clock);
  hart::Transport& transport = *client.transport;
  const hart::HartIpAddress& address = client.Address();
  LineTape tape;
  // Each transaction that got a reply goes on the tape, as the line's loop
  // notes each request it heard: over HART-IP the loop is the server's, on
  // another thread.
  hart::bench::WatchedTransport taped(transport, [&tape, &clock](hart::LinkResult r) {
    if (!hart::LinkNoUsableReply(r)) tape.heardUs.push_back(clock.NowUs());
  });
  uint64_t cpuNs = 0, wallNs = 0;
  const Run run = RunScreens(clock, hart::kBuildB, tape, monitorUs, &cpuNs, &wallNs, &taped);
  std::printf("HART-IP over %s (%s):\n", udp ? "UDP" : "TCP", hart::HartIpUrl(address).c_str());
  if (!run.selected) {
    std::printf("  the search found no instrument\n");
    return 1;
  }
  std::printf("  search of addresses 0-15   %9.1f ms\n", Ms(run.searchUs));
  std::printf("  Read Primary Variable      %9.3f /s   (%d passes)\n", run.passesPerS, run.passes);
  std::printf("  CPU                        %9.1f ms   of %.1f s wall   (%.3f %%)\n",
              static_cast<double>(cpuNs) / 1e6, static_cast<double>(wallNs) / 1e9,
              100.0 * static_cast<double>(cpuNs) / static_cast<double>(wallNs));
  transport.Close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t monitorS = 20;
  if (argc > 1) monitorS = static_cast<uint64_t>(std::max(2, std::atoi(argv[1])));
  std::printf(
      "screens_bench: the search and \"Read Primary Variable\" against the default\n"
      "simulated loop (instruments at addresses 0 and 1), in real time, beside the same\n"
      "runs on a virtual clock from the same start with zero processing time (the\n"
      "floor: wire time, turnarounds, the tick-counted waits and the screens' pauses).\n\n");
  int failures = RunBuild(hart::kBuildA, monitorS * 1'000'000);
  std::printf("\n");
  failures += RunBuild(hart::kBuildB, monitorS * 1'000'000);
  for (const bool udp : {false, true}) {
    std::printf("\n");
    failures += RunHartIp(udp, monitorS * 1'000'000);
  }
  return failures == 0 ? 0 : 1;
}
