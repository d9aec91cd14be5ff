#include "hartctl/watch.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>

#include "hartctl/commands.h"
#include "hartctl/listen.h"
#include "hartctl/vocabulary.h"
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
  // Said once in a run: the readings of a round took longer than the
  // interval, which then is not held.
  bool& saidSlow;
};

// "1.3 s", "0.25 s"
std::string Seconds(uint64_t us) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", static_cast<double>(us) / 1e6);
  std::string s = text;
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s + " s";
}

void WatchPort(PortWatch& w) {
  PortTalk talk(w.port, w.options.line->searchPreambles);
  Clock& clock = w.port.TimeOf();
  std::vector<Watched> watched;
  for (const Target& target : w.options.targets) watched.push_back(Watched{target, std::nullopt});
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
    uint64_t readingUs = 0;
    // The first reading of an instrument also learns which commands it
    // refuses; only rounds of later readings tell how long a reading takes.
    bool firstReadings = false;
    for (Watched& instrument : watched) {
      std::optional<Record> r = ReadWatched(talk, instrument, w.env.wallClockUs(clock));
      if (!r) return;
      readingUs += instrument.readingUs;
      firstReadings = firstReadings || instrument.firstReading;
      if (!std::get<bool>(r->Get("ok"))) w.anyFailed = true;
      w.writer.Write(*r);
    }
    // Readings (not the searches before them) that outlast the interval
    // put every later round behind: said once, with how long they take.
    if (intervalUs > 0 && readingUs > intervalUs && !firstReadings && !w.saidSlow && !Ending()) {
      w.saidSlow = true;
      const std::string what =
          watched.size() == 1 ? Where(watched.front().target, w.port)
                              : std::to_string(watched.size()) + " instruments on " + w.port.Name();
      Say(w.env, what + ": a reading takes " + Seconds(readingUs) +
                     ", longer than the interval of " + Seconds(intervalUs) + " asked for");
    }
  }
}

// --burst: each target is found (as a reading finds it), then nothing is
// asked: every burst frame of a target's instrument heard on the port (over
// HART-IP, published to the session) is a reading of it, until each has
// --count of them.
void WatchBursts(PortWatch& w) {
  PortTalk talk(w.port, w.options.line->searchPreambles);
  Clock& clock = w.port.TimeOf();
  struct Slot {
    const Target* target;
    Found found;
    uint8_t address[kLongAddressSize];
    uint64_t taken = 0;
  };
  std::vector<Slot> slots;
  for (const Target& target : w.options.targets) {
    std::string why;
    const std::optional<Found> found = talk.Find(target, why);
    if (Ending()) return;
    if (!found) {
      if (!talk.Problem().empty()) why += " (" + talk.Problem() + ")";
      Record r(WatchSchema());
      r.Set("time", IsoTimeUtc(w.env.wallClockUs(clock)));
      r.Set("port", w.port.Name());
      r.Set("target", target.written);
      r.Set("ok", false);
      r.Set("error", why);
      w.writer.Write(r);
      w.anyFailed = true;
      continue;
    }
    Slot slot{&target, *found, {}, 0};
    LongAddress(found->device, slot.address);
    slots.push_back(slot);
  }
  if (slots.empty()) return;
  auto done = [&] {
    if (w.options.count == 0) return false;
    for (const Slot& slot : slots) {
      if (slot.taken < w.options.count) return false;
    }
    return true;
  };
  const int heard =
      HearFrames(w.port, UINT64_MAX, w.env, [&](const HeardFrame& f, uint64_t wallUs) {
        if (f.kind != HeardFrame::Kind::kBurst || f.damage != HeardFrame::Damage::kNone ||
            f.addressSize != kLongAddressSize || f.body.size() < 2) {
          return true;
        }
        for (Slot& slot : slots) {
          // The master and burst bits of the first byte are not the address.
          if ((f.address[0] & 0x3F) != (slot.address[0] & 0x3F) ||
              !std::equal(f.address + 1, f.address + kLongAddressSize, slot.address + 1)) {
            continue;
          }
          if (w.options.count != 0 && slot.taken >= w.options.count) break;
          Record r(WatchSchema());
          r.Set("time", IsoTimeUtc(wallUs));
          r.Set("port", w.port.Name());
          r.Set("target", slot.target->written);
          r.Set("long_address", LongAddressText(slot.found.device));
          Reply reply{f.body[0], f.body[1], std::vector<uint8_t>(f.body.begin() + 2, f.body.end())};
          std::string why;
          const bool ok = PutReply(f.command, reply, r, why) == Reading::kTaken;
          r.Set("ok", ok);
          if (!ok) {
            r.Set("error", "burst " + why);
            w.anyFailed = true;
          }
          w.writer.Write(r);
          ++slot.taken;
          break;
        }
        return !done();
      });
  if (heard != kExitOk) w.anyFailed = true;
}

}  // namespace

int Watch(const Options& options, std::vector<std::unique_ptr<OpenPort>>& ports, Environment& env) {
  RecordWriter writer(LayoutOf(options, env), WatchSchema(), env.out);
  bool anyFailed = false;
  bool saidSlow = false;
  std::vector<PortWatch> watches;
  watches.reserve(ports.size());
  for (auto& port : ports) {
    watches.push_back(PortWatch{options, *port, env, writer, anyFailed, saidSlow});
  }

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
        [&w, burst = options.burst] {
          if (burst) {
            WatchBursts(w);
          } else {
            WatchPort(w);
          }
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
