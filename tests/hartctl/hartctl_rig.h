// hartctl's commands run as the program runs them, on the simulated loop and
// a virtual clock (and, for HART-IP, the simulator's server in-process over
// loopback): a test gives the command line and reads standard output and
// error, and can look at what each instrument received.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hartctl/app.h"
#include "hartctl/options.h"
#include "hartctl/ports.h"
#include "link/net_socket.h"
#include "platform/clock.h"
#include "sim/instrument.h"
#include "simline/simulated_line.h"
#include "tests/support/hartip_loopback.h"

namespace hart::ctl::testing {

// Standard output as a string; with `room`, a disk that fills after that
// many bytes: the rest of a write is lost, and Failure() says so.
class StringOutput final : public Output {
 public:
  explicit StringOutput(size_t room = SIZE_MAX) : room_(room) {}
  void Write(std::string_view text) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!failure_.empty()) return;
    const size_t fits = std::min(text.size(), room_ - text_.size());
    text_ += text.substr(0, fits);
    if (fits < text.size()) {
      failure_ = "test output: full";
      if (fits > 0) failure_ += " (cut short)";
    }
    pendingFlush_ = true;
  }
  std::string Failure() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return failure_;
  }
  void Flush() override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (pendingFlush_) ++flushes_;
    pendingFlush_ = false;
  }
  std::string Text() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
  }
  // Writes that were flushed before the next one came (each record is one).
  int Flushes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return flushes_;
  }
  bool AllFlushed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return !pendingFlush_;
  }

 private:
  mutable std::mutex mutex_;
  const size_t room_;
  std::string text_;
  std::string failure_;
  int flushes_ = 0;
  bool pendingFlush_ = false;
};

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Virtual time that lets a test act whenever the program waits (to stage
// what happens on the line in the middle of a command).
class StagedClock final : public Clock {
 public:
  uint64_t NowUs() override { return inner_.NowUs(); }
  void SleepUntilUs(uint64_t deadlineUs) override {
    inner_.SleepUntilUs(deadlineUs);
    if (onWait) onWait();
  }
  std::function<void()> onWait;

 private:
  VirtualClock inner_{1'000'000};
};

// 2026-12-24T12:00:00Z, when every test's virtual clock reads 0.
inline constexpr uint64_t kWallBaseUs = 1'798'113'600'000'000;

class HartctlRig {
 public:
  // "sim" is a loop of `instruments`; more ports are added by name.
  explicit HartctlRig(std::vector<sim::InstrumentConfig> instruments = sim::DefaultLoop()) {
    AddPort("sim", instruments);
  }

  // A modem line named `name` (as --port gives it) on a loop and a clock of
  // its own.
  sim::InstrumentLoop& AddPort(const std::string& name,
                               const std::vector<sim::InstrumentConfig>& instruments) {
    auto& line = lines_[name];
    line = std::make_unique<LinePort>();
    for (const sim::InstrumentConfig& config : instruments) line->loop->Add(config);
    return *line->loop;
  }
  // A HART-IP server in-process; its URL names it.
  hart::testing::LoopbackServer& AddServer(const std::vector<sim::InstrumentConfig>& instruments,
                                           sim::HartIpServerOptions options = {}) {
    servers_.push_back(std::make_unique<NetPort>(instruments, options));
    return servers_.back()->server;
  }

  sim::InstrumentLoop& Loop(const std::string& name = "sim") { return *lines_.at(name)->loop; }
  StagedClock& ClockOf(const std::string& name = "sim") { return lines_.at(name)->clock; }
  // Runs before a command, once the port is open (to stage the line); the
  // line lives until the command is done.
  std::function<void(sim::SimulatedLine&)> onLineOpened;

  bool errIsTerminal = false;
  // Bytes standard output takes before it is full.
  size_t outputRoom = SIZE_MAX;
  int opens = 0;

  Outcome Run(const std::vector<std::string>& args) {
    std::vector<const char*> argv{"hartctl"};
    for (const std::string& a : args) argv.push_back(a.c_str());
    Options options;
    const cli::ParseResult parsed =
        ParseHartctlOptions(static_cast<int>(argv.size()), argv.data(), options);
    if (parsed.outcome == cli::ParseOutcome::kUsageError) {
      return Outcome{cli::kExitUsage, "", "hartctl: " + parsed.error};
    }
    EXPECT_EQ(parsed.outcome, cli::ParseOutcome::kRun);
    StringOutput out(outputRoom), err;
    Environment env{out, err, errIsTerminal,
                    [this, &options](const PortName& port, std::string& whyNot) {
                      return Open(port, options, whyNot);
                    },
                    [](Clock& clock) { return kWallBaseUs + clock.NowUs(); }};
    Outcome outcome;
    outcome.status = RunHartctl(options, env);
    outcome.out = out.Text();
    outcome.err = err.Text();
    lastFlushes_ = out.Flushes();
    allFlushed_ = out.AllFlushed();
    return outcome;
  }
  int LastFlushes() const { return lastFlushes_; }
  bool LastAllFlushed() const { return allFlushed_; }

 private:
  struct LinePort {
    StagedClock clock;
    std::shared_ptr<sim::InstrumentLoop> loop = std::make_shared<sim::InstrumentLoop>();
    sim::SimulatedLine* line = nullptr;
  };
  struct NetPort {
    NetPort(const std::vector<sim::InstrumentConfig>& instruments, sim::HartIpServerOptions options)
        : server(clock, instruments, options), dialer(MakePosixDialer(clock, server.Hook())) {}
    VirtualClock clock{1'000'000};
    hart::testing::LoopbackServer server;
    std::unique_ptr<NetDialer> dialer;
  };

  std::unique_ptr<OpenPort> Open(const PortName& port, const Options& options,
                                 std::string& whyNot) {
    ++opens;
    if (port.kind == PortName::Kind::kHartIp) {
      for (auto& net : servers_) {
        if (net->server.Url(port.hartIp.udp, "") == HartIpUrlWithoutPath(port)) {
          HartIpOptions hartIp;
          hartIp.replyTimeoutMs = options.replyTimeoutMs;
          return OpenHartIp(port, *net->dialer, net->clock, hartIp);
        }
      }
      whyNot = port.name + ": no such server in the test";
      return nullptr;
    }
    auto found = lines_.find(port.name);
    if (found == lines_.end()) {
      whyNot = port.name + ": No such file or directory";
      return nullptr;
    }
    LinePort& line = *found->second;
    auto opener = [&line](const LineSettings&, std::string&) -> std::unique_ptr<PortBackend> {
      auto simulated = std::make_unique<sim::SimulatedLine>(line.loop, line.clock);
      line.line = simulated.get();
      return simulated;
    };
    std::unique_ptr<OpenPort> open =
        OpenModemLine(port.name, opener, line.clock, *options.timing, whyNot);
    if (open && onLineOpened) onLineOpened(*line.line);
    return open;
  }
  static std::string HartIpUrlWithoutPath(const PortName& port) {
    return std::string(port.hartIp.udp ? "hartip+udp" : "hartip") + "://" + port.hartIp.host + ":" +
           std::to_string(port.hartIp.port);
  }

  std::map<std::string, std::unique_ptr<LinePort>> lines_;
  std::vector<std::unique_ptr<NetPort>> servers_;
  int lastFlushes_ = 0;
  bool allFlushed_ = false;
};

}  // namespace hart::ctl::testing
