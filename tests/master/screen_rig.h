// One screen of the master at a time, in a few lines: the kit over the
// headless backend on a virtual clock, the status windows as the shell
// leaves them, and a simulated line carrying a loop of simulated
// instruments (or a test's own responder), so a test can look at the screen
// and at what the instrument received.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/line_observer.h"
#include "link/line/observed_backend.h"
#include "link/transport.h"
#include "master/build_variant.h"
#include "master/context.h"
#include "master/master_display.h"
#include "master/master_session.h"
#include "master/shell.h"
#include "platform/clock.h"
#include "simulated_instruments/instrument.h"
#include "simulated_line/line.h"
#include "tests/master/shell_fixture.h"
#include "ui/headless_backend.h"
#include "ui/text_ui.h"

namespace hart::testing {

class ScreenRig {
 public:
  // The loop of `instruments` on COM1.
  explicit ScreenRig(const std::vector<sim::InstrumentConfig>& instruments,
                     const MasterBuild& build = kBuildA, bool showReceivedBytes = false)
      : build_(build), loop(std::make_shared<sim::InstrumentLoop>()) {
    for (const sim::InstrumentConfig& config : instruments) loop->Add(config);
    Connect(std::make_unique<sim::SimulatedLine>(loop, clock), showReceivedBytes);
  }
  // The loop of `instruments` on COM1, everything on the line shown to
  // `trace` as --trace shows it (the port's backend wrapped as the program
  // wraps it).
  ScreenRig(const std::vector<sim::InstrumentConfig>& instruments, const MasterBuild& build,
            LineObserver& trace)
      : build_(build), loop(std::make_shared<sim::InstrumentLoop>()) {
    for (const sim::InstrumentConfig& config : instruments) loop->Add(config);
    trace.LineOpened("simulated loop");
    Connect(std::make_unique<sim::SimulatedLine>(loop, clock), false, &trace);
  }
  // A line whose only station is `responder`.
  explicit ScreenRig(sim::LineResponder responder, const MasterBuild& build = kBuildA)
      : build_(build) {
    Connect(std::make_unique<sim::SimulatedLine>(std::move(responder), clock), false);
  }

  // Makes the loop's instrument `index` the selected one, as a search that
  // adopted it would leave the session, without polling.
  void Select(size_t index) {
    const sim::InstrumentConfig& k = loop->At(index).Config();
    DeviceIdentity& d = session.device;
    d.preambleCount = k.preamblesRequired;
    d.manufacturerId = k.manufacturerId;
    d.deviceType = k.deviceType;
    for (int i = 0; i < 3; ++i) d.deviceId[i] = k.deviceId[i];
    d.softwareRevision = k.softwareRevision;
    d.hardwareRevision = k.universalRevision >= 6 ? static_cast<uint8_t>(k.hardwareRevision << 3)
                                                  : k.hardwareRevision;
    d.flags = k.flags;
    session.pollingAddress = loop->At(index).Live().pollingAddress;
    session.instrumentSelected = 1;
  }

  void Run(void (*action)(MasterContext&)) { action(context); }

  // The screen now, and the last one shown to the user (at a wait or pause).
  const ui::Screen& Now() { return ui.GetScreen(); }
  const ui::Screen& LastShown() const { return recorder.Shots().back().screen; }
  // The last screen shown while `text` was on it.
  const ui::Screen* LastShowing(const std::string& text) const {
    const RecordingBackend::Shot* shot =
        recorder.LastWhere([&text](const ui::Screen& s) { return ShowsText(s, text); });
    return shot == nullptr ? nullptr : &shot->screen;
  }
  // How many presented screens showed `text` for the first time since the
  // screen before did not (how often a pop-up appeared).
  int Appearances(const std::string& text) const {
    int count = 0;
    bool before = false;
    for (const auto& shot : recorder.Shots()) {
      const bool now = ShowsText(shot.screen, text);
      if (now && !before) ++count;
      before = now;
    }
    return count;
  }

  // How long the screen before the first one showing `text` stood before it
  // (the pause before a pop-up); 0 when `text` never showed, or showed first.
  uint64_t UsBeforeFirstShowing(const std::string& text) const {
    const auto& shots = recorder.Shots();
    for (size_t i = 1; i < shots.size(); ++i) {
      if (ShowsText(shots[i].screen, text)) return shots[i].atUs - shots[i - 1].atUs;
    }
    return 0;
  }

  // Commands the loop's instrument `index` accepted, in order.
  std::vector<uint8_t> CommandsHeard(size_t index) const {
    std::vector<uint8_t> commands;
    for (const sim::HeardRequest& r : loop->At(index).Heard()) commands.push_back(r.command);
    return commands;
  }

  VirtualClock clock{1'000'000};
  ui::HeadlessBackend keys{clock};
  RecordingBackend recorder{keys, clock};
  ui::TextUi ui{recorder, clock};

 private:
  const MasterBuild& build_;

 public:
  std::shared_ptr<sim::InstrumentLoop> loop;
  sim::SimulatedLine* line = nullptr;
  MasterSession session;
  MasterDisplay display{ui, session};
  ModemLineTransport modemLine{ModemPort(), build_.line.timing, clock};
  MasterContext context{ui, clock, session, build_, display, modemLine};

 private:
  void Connect(std::unique_ptr<sim::SimulatedLine> simulated, bool showReceivedBytes,
               LineObserver* trace = nullptr) {
    line = simulated.get();
    std::unique_ptr<PortBackend> backend = std::move(simulated);
    if (trace != nullptr) {
      backend = std::make_unique<ObservedBackend>(std::move(backend), clock, *trace);
    }
    modemLine.Port() = ModemPort(std::move(backend), kRxBufferBytes);
    PortSetLine(modemLine.Port(), 1, kLineDtr);
    PortSetLine(modemLine.Port(), 0, kLineRts);
    session.portNumber = 1;
    session.showReceivedBytes = showReceivedBytes ? 1 : 0;
    OpenBackdrop(ui);
    OpenStatusWindows(ui, session, "COM1 = simulated loop");
  }
};

// Names the builds in parameterised tests ("BuildA", "BuildB").
inline std::string MasterBuildName(const ::testing::TestParamInfo<const MasterBuild*>& build) {
  return std::string("Build") + build.param->line.Name();
}

// The rows of the screen from `top` to `bottom`, columns [left, right],
// with trailing blanks cut and blank rows left out: what a window shows, as
// lines.
inline std::vector<std::string> Lines(const ui::Screen& screen, int top, int left, int bottom,
                                      int right) {
  std::vector<std::string> lines;
  for (int row = top; row <= bottom; ++row) {
    std::string text = screen.Text(row, left, right - left + 1);
    while (!text.empty() && text.back() == ' ') text.pop_back();
    if (!text.empty()) lines.push_back(text);
  }
  return lines;
}

// Screen text with the trailing blanks cut.
inline std::string Trimmed(const ui::Screen& screen, int row, int col, int width) {
  std::string text = screen.Text(row, col, width);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

}  // namespace hart::testing
