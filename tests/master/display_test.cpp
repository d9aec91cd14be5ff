// The exchange's progress on the master's screen, with a real exchange on
// the simulated line, run from a main-menu function of the shell.

#include <gtest/gtest.h>

#include <memory>

#include "link/exchange.h"
#include "master/master_display.h"
#include "master/screen_layout.h"
#include "shell_fixture.h"
#include "simulated_instruments/instrument.h"
#include "simulated_line/line.h"
#include "tests/support/instrument_identity.h"
#include "ui/keys.h"

namespace hart::testing {
namespace {

TEST_F(ShellTest, ExchangeShowsItsAttemptAndTheReceivedBytes) {
  auto loop = std::make_shared<sim::InstrumentLoop>();
  sim::InstrumentConfig config;
  config.tag = "PT-101";
  config.replyPreambles = 5;
  loop->Add(config);
  ports.SetOpener(0, sim::MakeSimulatedOpener(loop, clock), "simulated loop (1 instruments)");

  Keys({ui::kKeyEnter, ui::kKeyEnter});  // COM1, show received bytes
  MenuKeyAt(4000, ui::KeyForChar('C'));
  MenuKeyAt(30000, ui::KeyForChar('N'));
  uint16_t result = 0;
  std::string attemptShown;
  std::string bytesShown;
  uint64_t exchangeUs = 0;
  actions[MainMenuItem::kCharacteristics] = [&](MasterContext& context) {
    uint8_t reply[21] = {};
    const uint64_t startUs = context.clock.NowUs();
    result =
        ExchangeCommand(context.Link(), nullptr, 0, reply, sizeof reply, IdentityOf(config), 13)
            .Value();
    exchangeUs = context.clock.NowUs() - startUs;
    const ui::Screen& s = context.ui.GetScreen();
    attemptShown = s.Text(19, kComTryColumn, 2);
    bytesShown = s.RowText(22);
  };
  ASSERT_EQ(Run(1), 0);

  EXPECT_EQ(result, 21 * 256);
  EXPECT_EQ(attemptShown, "1 ");
  // Five preambles, the long-frame delimiter and the echoed address.
  EXPECT_EQ(bytesShown.rfind("ff ff ff ff ff 86 a6 5 1 2 3 d ", 0), 0u) << bytesShown;
  // The received bytes stay up for a second.
  EXPECT_GE(exchangeUs, 1000 * kMs);
}

TEST_F(ShellTest, AttemptNumberWipesTheSecondDigitOfTen) {
  FakePorts(1);
  Keys({ui::kKeyEnter, ui::kKeyRight, ui::kKeyEnter});
  MenuKeyAt(4000, ui::KeyForChar('M'));
  MenuKeyAt(9000, ui::KeyForChar('N'));
  std::string afterTen;
  std::string afterThree;
  bool keyWaiting = true;
  actions[MainMenuItem::kUserCommand] = [&](MasterContext& context) {
    keyWaiting = context.display.KeyWaiting();
    context.display.ShowAttempt(10);
    afterTen = context.ui.GetScreen().Text(19, kComTryColumn - 9, 12);
    context.display.ShowAttempt(3);
    afterThree = context.ui.GetScreen().Text(19, kComTryColumn - 9, 12);
    // No received-bytes window: nothing to show them in, and no harm done.
    context.display.ShowReceivedBytes("ff ff 86 ");
  };
  ASSERT_EQ(Run(1), 0);
  EXPECT_FALSE(keyWaiting);
  EXPECT_EQ(afterTen, "Com Try: 10 ");
  EXPECT_EQ(afterThree, "Com Try: 3  ");
  const auto* menu = recorder.LastWhere(
      [](const ui::Screen& s) { return ShowsText(s, "<<  Select Desired Function  >>"); });
  ASSERT_NE(menu, nullptr);
  EXPECT_TRUE(AttrRun(menu->screen, 19, kComTryColumn, 3, kStatusAttr));
  EXPECT_TRUE(AttrRun(menu->screen, 22, 0, 80, 0x7F));
}

}  // namespace
}  // namespace hart::testing
