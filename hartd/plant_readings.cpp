// The collector's readings, taken through the link's port factory and the
// reading library's step, exactly as hartctl watch takes them: a port named
// as --port names it (a serial device, the simulated loop, HART-IP, a
// channel of an I/O system), the instrument found, command 3 and 9, the
// judgement of every reply and the record of a reading.
//
// The ports are read concurrently and none holds up another: every port is
// a flow of one fiber loop, all of them in one thread, each with its own
// line timing and reply time-out; a modem line's flow is timed, so the
// others never stretch its tick windows. On one port the instruments take
// their turns, one exchange at a time, as a line allows: the one due first
// is read next.
#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <optional>
#include <thread>

#include "hartd/reading_source.h"
#include "link/hartip/net_socket.h"
#include "link/line/modem_port.h"
#include "link/ports/factory.h"
#include "platform/clock.h"
#include "platform/fiber_loop.h"
#include "platform/signals.h"
#include "reading/port.h"
#include "reading/reading.h"
#include "reading/talk.h"
#include "simulated_line/line.h"

namespace hart::hartd {
namespace {

// A port that cannot be opened, whose device went away, or on which nobody
// answered, is tried again after this long.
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
  reading::Watched instrument;
  uint64_t intervalUs = 0;
  uint64_t dueUs = 0;
  // The tag, "" until it is known.
  std::string tag;
};

struct Flow {
  size_t index = 0;
  PlantPort plan;
  FiberLoop* loop = nullptr;  // null: a thread of its own, on a test's clock
  Bell bell;
  std::atomic<uint64_t> beatUs{0};
  uint64_t boundUs = 0;
};

class PlantReadings final : public ReadingSource {
 public:
  explicit PlantReadings(const ReadingSetup& setup) : setup_(setup) {}
  ~PlantReadings() override { Stop(); }

  void Start(const std::vector<PlantPort>& ports, Sink sink, PortProblem problem) override;
  void Stop() override;
  bool Healthy() override;

 private:
  // One port's work until the source stops.
  void Run(Flow& flow);
  // Waits on `clock` until `dueUs` or the bell; false when the source is
  // stopping (or the program ending).
  bool WaitUntil(Flow& flow, Clock& clock, uint64_t dueUs);
  std::unique_ptr<reading::OpenPort> Open(Flow& flow, Clock& clock, std::string& whyNot);
  void Say(Flow& flow, std::string& said, const std::string& problem);
  bool Stopping() const { return stopping_.load() || Ending(); }

  ReadingSetup setup_;
  Sink sink_;
  PortProblem problem_;
  std::atomic<bool> stopping_{false};
  std::vector<std::unique_ptr<Flow>> flows_;
  // Destroyed after the ports' wiring, which waits through it.
  std::unique_ptr<FiberLoop> loop_;
  // How every port is opened; each adds its own timing and time-out.
  PortWiring wiring_;
  std::vector<std::thread> threads_;
  bool running_ = false;
};

void PlantReadings::Start(const std::vector<PlantPort>& ports, Sink sink, PortProblem problem) {
  Stop();
  sink_ = std::move(sink);
  problem_ = std::move(problem);
  stopping_ = false;
  running_ = true;
  const uint64_t nowUs = setup_.clock.NowUs();
  // Every port waits through one loop, in one thread: the modem lines' and
  // the sockets' waits give way there. A test's virtual clock has no loop:
  // each port runs in a thread of its own, its waits moving the clock.
  Clock* clock = &setup_.clock;
  wiring_ = PortWiring{};
  if (!setup_.virtualTime) {
    loop_ = std::make_unique<FiberLoop>(setup_.clock);
    FiberLoop* loop = loop_.get();
    clock = &loop->Time();
    wiring_.waitFd = [loop](int fd, short events, uint64_t deadlineUs) {
      loop->WaitFd(fd, events, deadlineUs);
    };
  }
  wiring_.clock = clock;
  wiring_.trace = setup_.lineTrace;
  wiring_.netTrace = setup_.netTrace;
  // The trace names the device a by-id name leads to, with its driver.
  wiring_.traceNamesTheDevice = true;
  wiring_.simulated = sim::DefaultSimulatedLoop(*clock);
  // One dialer for every HART-IP port.
  wiring_.dialer = MakePosixDialer(*clock, wiring_.waitFd);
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
    flow->loop = loop_.get();
    flows_.push_back(std::move(flow));
  }
  for (auto& flow : flows_) {
    Flow* f = flow.get();
    if (f->loop == nullptr) {
      threads_.emplace_back([this, f] { Run(*f); });
      continue;
    }
    // A modem line's flow is timed: once its wait is over it runs before
    // the others, so they never stretch its tick windows.
    const bool line = f->plan.name.kind != PortName::Kind::kHartIp;
    loop_->Spawn([this, f] { Run(*f); },
                 line ? FiberLoop::Timing::kTimed : FiberLoop::Timing::kOrdinary);
  }
  if (loop_) {
    FiberLoop* loop = loop_.get();
    threads_.emplace_back([this, loop] {
      loop->Run();
      // The loop's wait takes the end signals too; the program's wait is
      // told where it was here that one came.
      if (Ending() && !stopping_.load() && setup_.ended) setup_.ended();
    });
  }
}

void PlantReadings::Stop() {
  if (!running_) return;
  stopping_ = true;
  for (auto& flow : flows_) flow->bell.Ring();
  for (std::thread& thread : threads_) thread.join();
  threads_.clear();
  flows_.clear();
  wiring_ = PortWiring{};
  loop_.reset();
  running_ = false;
}

bool PlantReadings::Healthy() {
  const uint64_t nowUs = setup_.clock.NowUs();
  for (auto& flow : flows_) {
    const uint64_t beatUs = flow->beatUs.load();
    if (nowUs > beatUs && nowUs - beatUs > flow->boundUs) return false;
  }
  return true;
}

bool PlantReadings::WaitUntil(Flow& flow, Clock& clock, uint64_t dueUs) {
  flow.beatUs = clock.NowUs();
  if (Stopping()) return false;
  if (flow.loop != nullptr) {
    flow.loop->WaitFd(flow.bell.Fd(), POLLIN, dueUs);
  } else {
    clock.SleepUntilUs(dueUs);
  }
  flow.beatUs = clock.NowUs();
  return !Stopping();
}

std::unique_ptr<reading::OpenPort> PlantReadings::Open(Flow& flow, Clock& clock,
                                                       std::string& whyNot) {
  const PlantPort& plan = flow.plan;
  // The factory's port with this port's own line timing, secure sessions
  // and time-out.
  PortWiring wiring = wiring_;
  wiring.line = plan.lineBehaviour;
  wiring.hartIp.replyTimeoutMs = plan.replyTimeoutMs;
  wiring.hartIp.tls = plan.secureSessions.tls;
  wiring.hartIp.dtls = plan.secureSessions.dtls;
  wiring.hartIp.allowInsecure = plan.secureSessions.allowInsecure;
  std::unique_ptr<Transport> transport = OpenPort(plan.name, wiring, whyNot);
  if (!transport) {
    if (whyNot.empty()) whyNot = plan.name.name + ": cannot be opened";
    return nullptr;
  }
  auto port = std::make_unique<reading::OpenPort>(plan.name.name, clock, std::move(transport));
  port->RunOn(flow.loop);
  if (setup_.warned) port->SayWarningsTo(setup_.warned);
  return port;
}

void PlantReadings::Say(Flow& flow, std::string& said, const std::string& problem) {
  if (problem == said) return;
  said = problem;
  if (problem_) problem_(flow.index, problem);
}

void PlantReadings::Run(Flow& flow) {
  Clock& clock = *wiring_.clock;
  const PlantPort& plan = flow.plan;
  const auto wallClockUs = [this] {
    return setup_.wallClockUs ? setup_.wallClockUs() : TimeOfDayUs();
  };
  std::vector<Slot> slots;
  for (const PlantInstrument& instrument : plan.instruments) {
    slots.push_back(Slot{reading::Watched{instrument.target, std::nullopt},
                         Microseconds(instrument.intervalS), clock.NowUs(),
                         instrument.target.kind == reading::Target::Kind::kTag
                             ? instrument.target.text
                             : std::string()});
  }
  const bool discover = slots.empty();
  std::unique_ptr<reading::OpenPort> port;
  std::unique_ptr<reading::PortTalk> talk;
  std::string said;
  // The tag, read once an instrument is found where the plant does not
  // name it by its tag.
  auto readTag = [&talk](Slot& slot) {
    if (!slot.tag.empty() || !slot.instrument.found) return;
    if (const auto names = reading::ReadNames(*talk, *slot.instrument.found)) {
      slot.tag = reading::Trimmed(names->tag);
    }
  };
  auto open = [&](std::string& why) {
    if (talk) return true;
    port = Open(flow, clock, why);
    if (!port) return false;
    talk = std::make_unique<reading::PortTalk>(*port, plan.lineBehaviour->searchPreambles);
    return true;
  };
  // A serial device that went away (a USB adapter pulled, the far end of a
  // pseudo-terminal gone) stays gone: the port is given back and opened
  // again later, as one that could not be opened, so that the device is
  // read again once it is back under its path.
  auto giveBackIfGone = [&] {
    ModemLines* lines = port ? port->Line() : nullptr;
    if (lines == nullptr) return false;
    const std::string gone = PortFailure(lines->Port());
    if (gone.empty()) return false;
    talk.reset();
    port->Close();
    port.reset();
    Say(flow, said, plan.name.name + ": " + gone);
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
      if (std::optional<reading::Found> found = talk->Poll(address)) {
        reading::Target target;
        std::string ignored;
        reading::ParseTarget("address=" + std::to_string(address), target, ignored);
        target.written = std::to_string(address);
        slots.push_back(Slot{reading::Watched{target, found}, Microseconds(plan.intervalS),
                             clock.NowUs(), std::string()});
        readTag(slots.back());
      }
      if (giveBackIfGone()) {
        // The search starts again on the device opened anew.
        nextAddress = 0;
        scanDueUs = clock.NowUs() + kRetryUs;
        continue;
      }
      if (nextAddress > kLastDiscoveredAddress) {
        scanning = false;
        if (slots.empty()) {
          why = talk->Explain("no instrument answered at polling addresses 0 to " +
                              std::to_string(kLastDiscoveredAddress));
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
    const reading::Target& target = due.instrument.target;
    std::optional<reading::Record> record;
    std::string why;
    if (!open(why)) {
      Say(flow, said, why);
      record = reading::FailedReading(plan.name.name, target, wallClockUs(), why);
    } else {
      Say(flow, said, "");
      const bool known = due.instrument.found.has_value();
      record = reading::ReadWatched(*talk, due.instrument, wallClockUs());
      // A reading cut short by the end is no reading.
      if (!record) break;
      giveBackIfGone();
      if (!known) {
        readTag(due);
      } else if (!due.instrument.found && target.kind != reading::Target::Kind::kTag) {
        // Forgotten where it stopped answering: it may be another now.
        due.tag.clear();
      }
    }
    if (Ending()) break;
    if (sink_) sink_(Finished{flow.index, target.written, due.tag, std::move(*record)});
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

std::unique_ptr<ReadingSource> MakePlantReadings(const ReadingSetup& setup) {
  return std::make_unique<PlantReadings>(setup);
}

}  // namespace hart::hartd
