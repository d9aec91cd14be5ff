// The collector's readings taken with hartctl's pieces: its ports (a modem
// line, the simulated loop, HART-IP), its talk with the instruments (find a
// target, command 3 and 9, the judgement of every reply) and the record of
// a reading, exactly as hartctl watch takes it. Every use of hartctl's
// reading code is in this file.
//
// The ports are read concurrently and none holds up another: every HART-IP
// port is a flow of one fiber loop, all of them in one thread; every modem
// line (a serial port, the simulated loop) has a thread of its own. On one
// port the instruments take their turns, one exchange at a time, as a line
// allows: the one due first is read next.
#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <optional>
#include <thread>

#include "core/replies.h"
#include "hartctl/commands.h"
#include "hartctl/ports.h"
#include "hartctl/schemas.h"
#include "hartctl/talk.h"
#include "hartctl/text.h"
#include "hartd/reading_source.h"
#include "link/hartip/net_socket.h"
#include "link/ports/factory.h"
#include "platform/clock.h"
#include "platform/fiber_loop.h"
#include "platform/signals.h"

namespace hart::hartd {
namespace {

// A port that cannot be opened, or on which nobody answered, is tried again
// after this long.
constexpr uint64_t kRetryUs = 10'000'000;
// The polling addresses looked at on a port that lists no instrument.
constexpr uint8_t kLastDiscoveredAddress = 15;

uint64_t Microseconds(double seconds) { return static_cast<uint64_t>(std::llround(seconds * 1e6)); }

uint64_t TimeOfDayUs() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1'000'000 + static_cast<uint64_t>(now.tv_nsec) / 1000;
}

// Rings a flow out of its wait between two readings.
class Bell {
 public:
  Bell() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Bell() {
    if (fd_ >= 0) close(fd_);
  }
  Bell(const Bell&) = delete;
  Bell& operator=(const Bell&) = delete;
  void Ring() {
    const uint64_t one = 1;
    if (fd_ >= 0) (void)!write(fd_, &one, sizeof one);
  }
  int Fd() const { return fd_; }

 private:
  int fd_;
};

struct Slot {
  ctl::Target target;
  uint64_t intervalUs = 0;
  uint64_t dueUs = 0;
  std::optional<ctl::Found> found;
  std::string tag;
};

struct Flow {
  size_t index = 0;
  PlantPort plan;
  FiberLoop* loop = nullptr;  // null: a thread of its own
  Bell bell;
  std::atomic<uint64_t> beatUs{0};
  uint64_t boundUs = 0;
};

class HartctlReadings final : public ReadingSource {
 public:
  explicit HartctlReadings(const ReadingSetup& setup) : setup_(setup) {}
  ~HartctlReadings() override { Stop(); }

  void Start(const std::vector<PlantPort>& ports, Sink sink, PortProblem problem) override;
  void Stop() override;
  bool Healthy() override;

 private:
  // One port's work until the source stops.
  void Run(Flow& flow);
  // Waits on `clock` until `dueUs` or the bell; false when the source is
  // stopping (or the program ending).
  bool WaitUntil(Flow& flow, Clock& clock, uint64_t dueUs);
  std::unique_ptr<ctl::OpenPort> Open(Flow& flow, Clock& clock, std::string& whyNot);
  void Say(Flow& flow, std::string& said, const std::string& problem);
  bool Stopping() const { return stopping_.load() || Ending(); }

  ReadingSetup setup_;
  Sink sink_;
  PortProblem problem_;
  std::atomic<bool> stopping_{false};
  std::vector<std::unique_ptr<Flow>> flows_;
  std::unique_ptr<FiberLoop> loop_;
  std::shared_ptr<NetDialer> dialer_;
  std::vector<std::thread> threads_;
  bool running_ = false;
};

void HartctlReadings::Start(const std::vector<PlantPort>& ports, Sink sink, PortProblem problem) {
  Stop();
  sink_ = std::move(sink);
  problem_ = std::move(problem);
  stopping_ = false;
  running_ = true;
  const uint64_t nowUs = setup_.clock.NowUs();
  for (size_t i = 0; i < ports.size(); ++i) {
    auto flow = std::make_unique<Flow>();
    flow->index = i;
    flow->plan = ports[i];
    double longestS = ports[i].intervalS;
    for (const PlantInstrument& instrument : ports[i].instruments) {
      longestS = std::max(longestS, instrument.intervalS);
    }
    // Room for a reading's attempts on a slow line or a silent server.
    flow->boundUs = 2 * Microseconds(longestS) + 300'000'000;
    flow->beatUs = nowUs;
    if (ports[i].name.kind == ctl::PortName::Kind::kHartIp && !setup_.virtualTime) {
      if (!loop_) {
        loop_ = std::make_unique<FiberLoop>(setup_.clock);
        FiberLoop* loop = loop_.get();
        dialer_ = MakePosixDialer(loop->Time(), [loop](int fd, short events, uint64_t deadlineUs) {
          loop->WaitFd(fd, events, deadlineUs);
        });
      }
      flow->loop = loop_.get();
      Flow* f = flow.get();
      loop_->Spawn([this, f] { Run(*f); });
    }
    flows_.push_back(std::move(flow));
  }
  for (auto& flow : flows_) {
    if (flow->loop != nullptr) continue;
    Flow* f = flow.get();
    threads_.emplace_back([this, f] { Run(*f); });
  }
  if (loop_) {
    FiberLoop* loop = loop_.get();
    threads_.emplace_back([loop] { loop->Run(); });
  }
}

void HartctlReadings::Stop() {
  if (!running_) return;
  stopping_ = true;
  for (auto& flow : flows_) flow->bell.Ring();
  for (std::thread& thread : threads_) thread.join();
  threads_.clear();
  flows_.clear();
  dialer_.reset();
  loop_.reset();
  running_ = false;
}

bool HartctlReadings::Healthy() {
  const uint64_t nowUs = setup_.clock.NowUs();
  for (auto& flow : flows_) {
    const uint64_t beatUs = flow->beatUs.load();
    if (nowUs > beatUs && nowUs - beatUs > flow->boundUs) return false;
  }
  return true;
}

bool HartctlReadings::WaitUntil(Flow& flow, Clock& clock, uint64_t dueUs) {
  flow.beatUs = clock.NowUs();
  if (Stopping()) return false;
  if (setup_.virtualTime) {
    clock.SleepUntilUs(dueUs);
  } else if (flow.loop != nullptr) {
    flow.loop->WaitFd(flow.bell.Fd(), POLLIN, dueUs);
  } else {
    const uint64_t nowUs = clock.NowUs();
    if (dueUs > nowUs) {
      const uint64_t leftUs = dueUs - nowUs;
      const timespec left{static_cast<time_t>(leftUs / 1'000'000),
                          static_cast<long>(leftUs % 1'000'000) * 1000};
      pollfd bell{flow.bell.Fd(), POLLIN, 0};
      PollUnlessEnding(&bell, 1, &left);
    }
  }
  flow.beatUs = clock.NowUs();
  return !Stopping();
}

std::unique_ptr<ctl::OpenPort> HartctlReadings::Open(Flow& flow, Clock& clock,
                                                     std::string& whyNot) {
  const PlantPort& plan = flow.plan;
  if (flow.loop != nullptr) {
    HartIpOptions options = plan.secureSessions;
    options.replyTimeoutMs = plan.replyTimeoutMs;
    auto port = std::make_unique<ctl::OpenPort>(
        plan.name.name, clock,
        OpenHartIp(plan.name.hartIp, *dialer_, clock, options, setup_.netTrace));
    port->RunOn(flow.loop);
    return port;
  }
  // hartctl's ports with this port's own timing and time-out.
  ctl::Options options;
  options.line = plan.lineBehaviour;
  options.replyTimeoutMs = plan.replyTimeoutMs;
  options.secureSessions = plan.secureSessions;
  std::unique_ptr<ctl::OpenPort> port =
      ctl::SystemPorts(clock, options, setup_.lineTrace, setup_.netTrace)(plan.name, whyNot);
  if (!port && whyNot.empty()) whyNot = plan.name.name + ": cannot be opened";
  return port;
}

void HartctlReadings::Say(Flow& flow, std::string& said, const std::string& problem) {
  if (problem == said) return;
  said = problem;
  if (problem_) problem_(flow.index, problem);
}

void HartctlReadings::Run(Flow& flow) {
  Clock& clock = flow.loop != nullptr ? flow.loop->Time() : setup_.clock;
  const PlantPort& plan = flow.plan;
  const auto wallClockUs = [this] {
    return setup_.wallClockUs ? setup_.wallClockUs() : TimeOfDayUs();
  };
  std::vector<Slot> slots;
  for (const PlantInstrument& instrument : plan.instruments) {
    slots.push_back(Slot{instrument.target, Microseconds(instrument.intervalS), clock.NowUs(),
                         std::nullopt,
                         instrument.target.kind == ctl::Target::Kind::kTag ? instrument.target.text
                                                                           : std::string()});
  }
  const bool discover = slots.empty();
  std::unique_ptr<ctl::OpenPort> port;
  std::unique_ptr<ctl::PortTalk> talk;
  std::string said;
  // The tag, read once an instrument is found where the plant does not
  // name it by its tag.
  auto readTag = [&talk](Slot& slot) {
    if (!slot.tag.empty() || !slot.found) return;
    const std::optional<ctl::Reply> reply = talk->Command(slot.found->device, 13);
    TagDescriptorDate names;
    if (ctl::CarriesData(reply) && DecodeCommand13(reply->data.data(), reply->data.size(), names)) {
      slot.tag = ctl::Trimmed(names.tag);
    }
  };
  auto open = [&](std::string& why) {
    if (talk) return true;
    port = Open(flow, clock, why);
    if (!port) return false;
    talk = std::make_unique<ctl::PortTalk>(*port, plan.lineBehaviour->searchPreambles);
    return true;
  };

  // A port that lists no instrument is scanned, one polling address a turn,
  // so that the instruments found first are read while it goes on.
  bool scanning = discover;
  uint8_t nextAddress = 0;
  uint64_t scanDueUs = clock.NowUs();
  while (!Stopping()) {
    Slot* slot =
        slots.empty()
            ? nullptr
            : &*std::min_element(slots.begin(), slots.end(),
                                 [](const Slot& a, const Slot& b) { return a.dueUs < b.dueUs; });
    const bool scanNext = scanning && (slot == nullptr || scanDueUs <= slot->dueUs);
    if (!WaitUntil(flow, clock, scanNext ? scanDueUs : slot->dueUs)) break;
    if (scanNext) {
      std::string why;
      if (!open(why)) {
        Say(flow, said, why);
        scanDueUs = clock.NowUs() + kRetryUs;
        continue;
      }
      const uint8_t address = nextAddress++;
      if (std::optional<ctl::Found> found = talk->Poll(address)) {
        ctl::Target target;
        std::string ignored;
        ctl::ParseTarget("address=" + std::to_string(address), target, ignored);
        target.written = std::to_string(address);
        slots.push_back(
            Slot{target, Microseconds(plan.intervalS), clock.NowUs(), found, std::string()});
        readTag(slots.back());
      }
      if (nextAddress > kLastDiscoveredAddress) {
        scanning = false;
        if (slots.empty()) {
          why = "no instrument answered at polling addresses 0 to " +
                std::to_string(kLastDiscoveredAddress);
          if (!talk->Problem().empty()) why += " (" + talk->Problem() + ")";
          Say(flow, said, plan.name.name + ": " + why);
          // Looked at again later: a loop that is being wired.
          scanning = true;
          nextAddress = 0;
          scanDueUs = clock.NowUs() + std::max(kRetryUs, Microseconds(plan.intervalS));
        } else {
          Say(flow, said, "");
        }
      }
      continue;
    }
    Slot& due = *slot;
    Finished reading{flow.index, due.target.written, {}, ctl::Record(ctl::WatchSchema())};
    ctl::Record& r = reading.record;
    r.Set("time", ctl::IsoTimeUtc(wallClockUs()));
    r.Set("port", plan.name.name);
    r.Set("target", due.target.written);
    std::string why;
    bool ok = false;
    if (!open(why)) {
      Say(flow, said, why);
    } else {
      Say(flow, said, "");
      if (!due.found) {
        due.found = talk->Find(due.target, why);
        readTag(due);
      }
      ok = due.found.has_value();
      if (ok) {
        const ctl::Reading taken = ctl::TakeReading(*talk, *due.found, r, why);
        ok = taken == ctl::Reading::kTaken;
        // An instrument that stops answering may have been replaced or
        // moved: it is looked for again at its next reading. One that
        // answered with an error is still there.
        if (taken == ctl::Reading::kNoReply) {
          due.found.reset();
          if (due.target.kind != ctl::Target::Kind::kTag) due.tag.clear();
        }
      } else if (!talk->Problem().empty()) {
        why += " (" + talk->Problem() + ")";
      }
    }
    // A reading cut short by the end is no reading.
    if (Ending()) break;
    r.Set("ok", ok);
    if (!ok) r.Set("error", why);
    reading.tag = due.tag;
    if (sink_) sink_(std::move(reading));
    // The next reading an interval after this one was due; one that fell
    // behind is taken at once, without trying to catch up.
    due.dueUs = std::max(due.dueUs + due.intervalUs, clock.NowUs());
    if (!port) due.dueUs = std::max(due.dueUs, clock.NowUs() + kRetryUs);
  }
  // Given back in the flow, where its waits belong.
  talk.reset();
  if (port) port->Close();
}

}  // namespace

std::unique_ptr<ReadingSource> MakeHartctlReadings(const ReadingSetup& setup) {
  return std::make_unique<HartctlReadings>(setup);
}

}  // namespace hart::hartd
