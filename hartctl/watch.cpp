#include "hartctl/watch.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "hartctl/commands.h"
#include "hartctl/schemas.h"
#include "hartctl/text.h"
#include "platform/clock.h"
#include "platform/fiber_loop.h"
#include "platform/signals.h"

namespace hart::ctl {
namespace {

struct PortWatch {
  const Options& options;
  OpenPort& port;
  Environment& env;
  RecordWriter& writer;
  bool& anyFailed;
};

void WatchPort(PortWatch& w) {
  PortTalk talk(w.port, w.options.line->searchPreambles);
  Clock& clock = w.port.TimeOf();
  struct Slot {
    const Target* target;
    std::optional<Found> found;
  };
  std::vector<Slot> slots;
  for (const Target& target : w.options.targets) slots.push_back(Slot{&target, std::nullopt});
  const uint64_t intervalUs = static_cast<uint64_t>(std::llround(w.options.intervalS * 1e6));
  uint64_t dueUs = clock.NowUs();
  for (uint64_t round = 0; w.options.count == 0 || round < w.options.count; ++round) {
    if (round > 0) {
      // The next round a whole interval after the last was due; one that
      // fell behind starts at once, without trying to catch up.
      dueUs = std::max(dueUs + intervalUs, clock.NowUs());
      clock.SleepUntilUs(dueUs);
    }
    if (Ending()) return;
    for (Slot& slot : slots) {
      Record r(WatchSchema());
      r.Set("time", IsoTimeUtc(w.env.wallClockUs(clock)));
      r.Set("port", w.port.Name());
      r.Set("target", slot.target->written);
      std::string why;
      if (!slot.found) slot.found = talk.Find(*slot.target, why);
      bool ok = slot.found.has_value();
      if (ok) {
        const Reading reading = TakeReading(talk, *slot.found, r, why);
        ok = reading == Reading::kTaken;
        // An instrument that stops answering may have been replaced or
        // moved: it is looked for again at the next reading. One that
        // answered with an error is still there.
        if (reading == Reading::kNoReply) {
          slot.found.reset();
          talk.Forget(*slot.target);
        }
      }
      if (Ending()) return;
      r.Set("ok", ok);
      if (!ok) {
        r.Set("error", why);
        w.anyFailed = true;
      }
      w.writer.Write(r);
    }
  }
}

}  // namespace

int Watch(const Options& options, std::vector<std::unique_ptr<OpenPort>>& ports, Environment& env) {
  RecordWriter writer(LayoutOf(options, env), WatchSchema(), env.out);
  bool anyFailed = false;
  std::vector<PortWatch> watches;
  watches.reserve(ports.size());
  for (auto& port : ports) watches.push_back(PortWatch{options, *port, env, writer, anyFailed});

  // Every port is a flow of the loop its waits go through, all in this
  // thread; a port that waits on a clock of its own (a test's) gets a loop
  // here, where it simply runs its turn. A modem line's flow is timed: once
  // its wait is over it runs before the others, so they never stretch its
  // tick windows.
  std::vector<FiberLoop*> loops;
  std::unique_ptr<FiberLoop> own;
  for (PortWatch& w : watches) {
    FiberLoop* loop = w.port.Loop();
    if (loop == nullptr) {
      if (!own) own = std::make_unique<FiberLoop>(w.port.TimeOf());
      loop = own.get();
    }
    if (std::find(loops.begin(), loops.end(), loop) == loops.end()) loops.push_back(loop);
    const FiberLoop::Timing timing =
        w.port.Line() != nullptr ? FiberLoop::Timing::kTimed : FiberLoop::Timing::kOrdinary;
    // The port is given back in its own flow as its watch ends: the
    // sessions of many servers are closed together, each Session Close's
    // answer awaited while the others are (a second at most), not one
    // after another.
    loop->Spawn(
        [&w] {
          WatchPort(w);
          w.port.Close();
        },
        timing);
  }
  for (FiberLoop* loop : loops) {
    if (!loop->Run()) {
      Say(env, "some ports were not watched: no memory for their stacks");
      anyFailed = true;
    }
  }
  writer.Finish();
  return anyFailed ? kExitFailed : kExitOk;
}

}  // namespace hart::ctl
