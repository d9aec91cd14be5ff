#include "hartctl/watch.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <optional>

#include "hartctl/commands.h"
#include "hartctl/schemas.h"
#include "hartctl/text.h"
#include "platform/clock.h"
#include "platform/fiber_loop.h"
#include "platform/signals.h"

namespace hart::ctl {
namespace {

// A port's thread needs little stack (its buffers live in the session);
// many ports must not each take the default eight megabytes.
constexpr size_t kThreadStackBytes = 512 * 1024;

struct PortWatch {
  const Options& options;
  OpenPort& port;
  Environment& env;
  RecordWriter& writer;
  std::atomic<bool>& anyFailed;
};

void WatchPort(PortWatch& w) {
  PortTalk talk(w.port, PollPreambles(*w.options.timing));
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
        if (reading == Reading::kNoReply) slot.found.reset();
      } else if (!talk.Problem().empty()) {
        why += " (" + talk.Problem() + ")";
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

void* RunPortWatch(void* arg) {
  WatchPort(*static_cast<PortWatch*>(arg));
  return nullptr;
}

}  // namespace

int Watch(const Options& options, std::vector<std::unique_ptr<OpenPort>>& ports, Environment& env) {
  RecordWriter writer(LayoutOf(options, env), WatchSchema(), env.out);
  std::atomic<bool> anyFailed{false};
  std::vector<PortWatch> watches;
  watches.reserve(ports.size());
  for (auto& port : ports) watches.push_back(PortWatch{options, *port, env, writer, anyFailed});

  // Ports that wait through a loop run as its flows, all in this thread;
  // every other port gets a thread of its own.
  std::vector<FiberLoop*> loops;
  std::vector<PortWatch*> threaded;
  for (PortWatch& w : watches) {
    FiberLoop* loop = w.port.Loop();
    if (loop == nullptr) {
      threaded.push_back(&w);
      continue;
    }
    if (std::find(loops.begin(), loops.end(), loop) == loops.end()) loops.push_back(loop);
    loop->Spawn([&w] { WatchPort(w); });
  }
  if (threaded.size() == 1 && loops.empty()) {
    WatchPort(*threaded.front());
  } else {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kThreadStackBytes);
    std::vector<pthread_t> threads;
    for (PortWatch* w : threaded) {
      pthread_t thread;
      const int error = pthread_create(&thread, &attr, RunPortWatch, w);
      if (error == 0) {
        threads.push_back(thread);
      } else {
        Say(env,
            w->port.Name() + ": not watched: no thread to spare (" + std::strerror(error) + ")");
        anyFailed = true;
      }
    }
    pthread_attr_destroy(&attr);
    for (FiberLoop* loop : loops) {
      if (!loop->Run()) {
        Say(env, "some ports were not watched: no memory for their stacks");
        anyFailed = true;
      }
    }
    for (pthread_t thread : threads) pthread_join(thread, nullptr);
  }
  writer.Finish();
  return anyFailed ? kExitFailed : kExitOk;
}

}  // namespace hart::ctl
