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

#include "core/frame.h"
#include "hartctl/app.h"
#include "hartctl/options.h"
#include "hartctl/ports.h"
#include "link/hartip/net_socket.h"
#include "link/ports/factory.h"
#include "platform/clock.h"
#include "simulated_instruments/instrument.h"
#include "simulated_line/line.h"
#include "tests/link/hartip/scripted_peer.h"
#include "tests/support/hartip_loopback.h"

namespace hart::ctl::testing {

// Response codes a reply may carry with its data all the same, whether
// its data may be taken (success, the warnings), and their words for
// command 3.
struct CodeCase {
  uint8_t code;
  bool values;
  const char* text;
};
inline constexpr CodeCase kCodeCases[] = {
    {0, true, "success"},
    {8, true, "Field Instrument warning of Update Failure"},
    {14, true, "a warning that is not valid for this command"},
    {24, true, "Undefined Warning"},
    {27, true, "Undefined Warning"},
    {30, true, "a warning that is not valid for this command"},
    {96, true, "Undefined Warning"},
    {111, true, "Undefined Warning"},
    {16, false, "Access Restricted"},
    {32, false, "Busy"},
    {64, false, "Command Not Implemented"},
    {130, false, "communication error: buffer overflow"},
    {0x90, false, "communication error: framing error"},
    {0xC0, false, "communication error: vertical parity error"},
};

// Gives the reply to `command` (preambles first, as an instrument puts it
// on the line) the response code `code`, its data kept and its check byte
// made to fit again: an instrument that says it did not carry the command
// out and sends data all the same. Other replies are left as they are.
inline void Recode(std::vector<uint8_t>& reply, uint8_t command, uint8_t code) {
  size_t d = 0;
  while (d < reply.size() && reply[d] == kPreamble) ++d;
  if (d == reply.size()) return;
  const size_t commandAt = d + 1 + ((reply[d] & 0x80) != 0 ? kLongAddressSize : kShortAddressSize);
  const size_t codeAt = commandAt + 2;
  if (codeAt + 1 >= reply.size() || reply[commandAt] != command) return;
  reply[codeAt] = code;
  reply.back() = ComputeChecksum(reply.data() + d, reply.size() - 1 - d);
}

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
  // When set, changes every reply of the loops' instruments (preambles
  // first) before it goes on the line.
  std::function<void(std::vector<uint8_t>& reply)> alterReplies;

  // A HART-IP server of the test's own (tests/link/hartip/scripted_peer.h), at
  // hartip://127.0.0.1:5094 and hartip+udp://127.0.0.1:5094.
  hart::testing::ScriptedPeer& AddScriptedServer() {
    scripted_ = std::make_unique<ScriptedServer>();
    return scripted_->peer;
  }
  // The virtual clock the scripted server and its port run on.
  VirtualClock& ScriptedClock() { return scripted_->clock; }

  bool errIsTerminal = false;
  // How wide the table may be (80: no terminal).
  size_t tableColumns = kNoTerminalColumns;
  // Where `ports` looks (a fixture tree), in place of this machine's.
  MachinePorts machinePorts;
  // HARTCTL_PORT; null where it is not set.
  const char* portVariable = nullptr;
  // Bytes standard output takes before it is full.
  size_t outputRoom = SIZE_MAX;
  int opens = 0;

  Outcome Run(const std::vector<std::string>& args) {
    std::vector<const char*> argv{"hartctl"};
    for (const std::string& a : args) argv.push_back(a.c_str());
    Options options;
    const cli::ParseResult parsed =
        ParseHartctlOptions(static_cast<int>(argv.size()), argv.data(), options, portVariable);
    if (parsed.outcome == cli::ParseOutcome::kUsageError) {
      return Outcome{cli::kExitUsage, "", HartctlMistake(parsed.error)};
    }
    EXPECT_EQ(parsed.outcome, cli::ParseOutcome::kRun);
    StringOutput out(outputRoom), err;
    Environment env{out,
                    err,
                    errIsTerminal,
                    [this, &options](const PortName& port, std::string& whyNot) {
                      return Open(port, options, whyNot);
                    },
                    [](Clock& clock) { return kWallBaseUs + clock.NowUs(); },
                    tableColumns,
                    machinePorts};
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
  struct ScriptedServer {
    VirtualClock clock{1'000'000};
    hart::testing::ScriptedPeer peer{clock};
    std::unique_ptr<NetDialer> dialer = peer.Dialer();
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
      HartIpOptions hartIp;
      hartIp.replyTimeoutMs = options.replyTimeoutMs;
      if (scripted_ && port.hartIp.host == "127.0.0.1" &&
          port.hartIp.port == hart::testing::ScriptedPeer::kServerPort) {
        return std::make_unique<OpenPort>(
            port.name, scripted_->clock,
            hart::OpenHartIp(port.hartIp, *scripted_->dialer, scripted_->clock, hartIp));
      }
      for (auto& net : servers_) {
        if (net->server.Url(port.hartIp.udp, "") == HartIpUrlWithoutPath(port)) {
          return std::make_unique<OpenPort>(
              port.name, net->clock,
              hart::OpenHartIp(port.hartIp, *net->dialer, net->clock, hartIp));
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
    auto opener = [this, &line](const LineSettings&, std::string&) -> std::unique_ptr<PortBackend> {
      auto simulated = std::make_unique<sim::SimulatedLine>(line.loop, line.clock);
      if (alterReplies) {
        auto loop = line.loop;
        auto alter = alterReplies;
        simulated = std::make_unique<sim::SimulatedLine>(
            [loop, alter](uint8_t byte, uint8_t flags, uint64_t nowUs, std::vector<uint8_t>& reply,
                          uint32_t& turnaroundUs) {
              if (!loop->HearByte(byte, flags, nowUs, reply, turnaroundUs)) return false;
              alter(reply);
              return true;
            },
            line.clock);
      }
      line.line = simulated.get();
      return simulated;
    };
    std::unique_ptr<Transport> modem =
        hart::OpenModemLine(opener, port.name, options.line->timing, line.clock, whyNot);
    if (!modem) return nullptr;
    if (onLineOpened) onLineOpened(*line.line);
    return std::make_unique<OpenPort>(port.name, line.clock, std::move(modem));
  }
  static std::string HartIpUrlWithoutPath(const PortName& port) {
    return std::string(port.hartIp.udp ? "hartip+udp" : "hartip") + "://" + port.hartIp.host + ":" +
           std::to_string(port.hartIp.port);
  }

  std::map<std::string, std::unique_ptr<LinePort>> lines_;
  std::vector<std::unique_ptr<NetPort>> servers_;
  std::unique_ptr<ScriptedServer> scripted_;
  int lastFlushes_ = 0;
  bool allFlushed_ = false;
};

}  // namespace hart::ctl::testing
