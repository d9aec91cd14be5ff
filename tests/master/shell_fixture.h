// What the shell tests run on: the kit over a scripted keyboard on virtual
// time, every presented screen kept with the time it was shown, and fake
// serial ports that record what the master did to their lines.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "link/line/modem_port.h"
#include "master/build_variant.h"
#include "master/master_session.h"
#include "master/options.h"
#include "master/shell.h"
#include "platform/clock.h"
#include "ui/backend.h"
#include "ui/headless_backend.h"
#include "ui/screen.h"
#include "ui/text_ui.h"

namespace hart::testing {

// Passes everything to the scripted keyboard and keeps a copy of each
// presented screen, so a test can look at what showed at any moment.
class RecordingBackend final : public ui::Backend {
 public:
  struct Shot {
    uint64_t atUs;
    ui::Screen screen;
  };

  RecordingBackend(ui::Backend& inner, Clock& clock) : inner_(inner), clock_(clock) {}

  void Present(const ui::Screen& screen) override {
    shots_.push_back(Shot{clock_.NowUs(), screen});
    inner_.Present(screen);
  }
  bool KeyAvailable() override { return inner_.KeyAvailable(); }
  int TakeKey() override { return inner_.TakeKey(); }
  bool WaitKey(uint64_t deadlineUs) override { return inner_.WaitKey(deadlineUs); }

  const std::vector<Shot>& Shots() const { return shots_; }
  // The last screen shown that `pred` accepts; null when none.
  const Shot* LastWhere(const std::function<bool(const ui::Screen&)>& pred) const {
    for (auto it = shots_.rbegin(); it != shots_.rend(); ++it) {
      if (pred(it->screen)) return &*it;
    }
    return nullptr;
  }
  // The first screen shown at or after `fromUs` that `pred` accepts.
  const Shot* FirstWhereFrom(uint64_t fromUs,
                             const std::function<bool(const ui::Screen&)>& pred) const {
    for (const Shot& shot : shots_) {
      if (shot.atUs >= fromUs && pred(shot.screen)) return &shot;
    }
    return nullptr;
  }

 private:
  ui::Backend& inner_;
  Clock& clock_;
  std::vector<Shot> shots_;
};

// What the master did to one fake serial port.
struct PortRecord {
  bool opened = false;
  bool closed = false;
  LineSettings settings;
  uint8_t lines = kLineDtr | kLineRts;              // Linux raises both on open
  std::vector<std::pair<bool, uint8_t>> lineCalls;  // (on, mask) in order
  int fifoTrigger = -1;
  int keepMask = -1;
};

class FakePort final : public PortBackend {
 public:
  explicit FakePort(std::shared_ptr<PortRecord> record) : record_(std::move(record)) {}
  void SetFifoTrigger(uint8_t level) override { record_->fifoTrigger = level; }
  void SetLines(bool on, uint8_t mask) override {
    record_->lineCalls.emplace_back(on, mask);
    record_->lines = on ? (record_->lines | mask) : (record_->lines & ~mask);
  }
  uint8_t Lines() const override { return record_->lines; }
  void FlushTx() override {}
  void FlushRx() override {}
  size_t Write(const uint8_t*, size_t count) override { return count; }
  size_t TxPending() override { return 0; }
  void WaitTxEmpty() override {}
  size_t ReadArrived(RxChar*, size_t) override { return 0; }
  void WaitRx(uint64_t) override {}
  void Close(uint8_t keepMask) override {
    record_->closed = true;
    record_->keepMask = keepMask;
    record_->lines &= keepMask;
  }

 private:
  std::shared_ptr<PortRecord> record_;
};

// Screen text and attributes.
inline std::string TextAt(const ui::Screen& screen, int row, int col, int width) {
  return screen.Text(row, col, width);
}
inline bool ShowsText(const ui::Screen& screen, const std::string& text) {
  for (int row = 0; row < ui::kScreenRows; ++row) {
    if (screen.RowText(row).find(text) != std::string::npos) return true;
  }
  return false;
}
// The column where `text` (plain ASCII) starts in `row`, or -1.
inline int ColumnOf(const ui::Screen& screen, int row, const std::string& text) {
  const int width = static_cast<int>(text.size());
  for (int col = 0; col + width <= ui::kScreenCols; ++col) {
    int i = 0;
    while (i < width && screen.At(row, col + i).ch == static_cast<uint8_t>(text[i])) ++i;
    if (i == width) return col;
  }
  return -1;
}
// Every cell of row `row`, columns [col, col + width), has attribute `attr`.
inline ::testing::AssertionResult AttrRun(const ui::Screen& screen, int row, int col, int width,
                                          uint8_t attr) {
  for (int c = col; c < col + width; ++c) {
    const uint8_t got = screen.At(row, c).attr;
    if (got != attr) {
      char why[64];
      std::snprintf(why, sizeof why, "row %d column %d: attribute 0x%02x, expected 0x%02x", row, c,
                    got, attr);
      return ::testing::AssertionFailure() << why;
    }
  }
  return ::testing::AssertionSuccess();
}

inline constexpr uint64_t kMs = 1000;
// The banner shows for 3 s, then the port menu and the question wait for
// keys; the main menu first shows half a second later.
inline constexpr uint64_t kBannerEndUs = 3000 * kMs;
inline constexpr uint64_t kMainMenuUs = 3500 * kMs;

// Everything one run of the shell needs, fresh: a table case builds one of
// its own.
struct ShellRig {
  // A run with the menu functions left empty, on `portsToUse` (null: this
  // rig's own ports).
  int RunWith(int reportedPorts, const MasterBuild& build, PortMap* portsToUse = nullptr) {
    ShellEnv env{ui,      clock, portsToUse != nullptr ? *portsToUse : ports, reportedPorts, build,
                 session, {}};
    return RunShell(env);
  }

  // COM1 opens a fake port named /dev/ttyFAKE0; what it was asked to do.
  std::shared_ptr<PortRecord> FakeCom1() {
    auto record = std::make_shared<PortRecord>();
    ports.SetOpener(
        0,
        [record](const LineSettings&, std::string&) -> std::unique_ptr<PortBackend> {
          return std::make_unique<FakePort>(record);
        },
        "/dev/ttyFAKE0");
    return record;
  }

  VirtualClock clock;
  ui::HeadlessBackend keys{clock};
  RecordingBackend recorder{keys, clock};
  ui::TextUi ui{recorder, clock};
  PortMap ports;
  MasterSession session;
};

class ShellTest : public ::testing::Test, protected ShellRig {
 protected:
  // Rows 0 .. n-1 of the port map open fake ports named /dev/ttyFAKE<row>.
  void FakePorts(int n) {
    for (int row = 0; row < n && row < kMaxComPorts; ++row) {
      auto record = std::make_shared<PortRecord>();
      records[row] = record;
      ports.SetOpener(
          row,
          [record](const LineSettings& settings, std::string&) -> std::unique_ptr<PortBackend> {
            record->opened = true;
            record->settings = settings;
            return std::make_unique<FakePort>(record);
          },
          "/dev/ttyFAKE" + std::to_string(row));
    }
  }

  // Keys available at once answer the port menu and the question (the
  // banner does not take keys); main-menu keys must come after the flush
  // that precedes the menu.
  void Keys(const std::vector<int>& startupKeys) {
    for (int key : startupKeys) keys.Press(key);
  }
  void MenuKeyAt(uint64_t atMs, int key) { keys.PressAfterMs(atMs, key); }

  int Run(int reportedPorts) {
    ShellEnv env{ui, clock, ports, reportedPorts, kBuildA, session, actions};
    return RunShell(env);
  }

  const ui::Screen& Last() const { return recorder.Shots().back().screen; }

  MainMenuActions actions;
  std::shared_ptr<PortRecord> records[kMaxComPorts];
};

}  // namespace hart::testing
