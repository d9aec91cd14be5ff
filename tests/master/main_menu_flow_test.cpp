// Whole runs of the master through its main menu, the functions as built,
// against the simulated loop of --simulate on virtual time.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "master/main_menu.h"
#include "master/screen_layout.h"
#include "simulated_instruments/instrument.h"
#include "simulated_line/line.h"
#include "tests/master/screen_rig.h"
#include "ui/keys.h"

namespace hart::testing {
namespace {

class MainMenuFlowTest : public ::testing::TestWithParam<const MasterBuild*> {};
INSTANTIATE_TEST_SUITE_P(Builds, MainMenuFlowTest, ::testing::Values(&kBuildA, &kBuildB),
                         MasterBuildName);

// "Read Process Variables" on a master that has selected nothing yet: the
// search, the choice, the monitor with the exchange's attempt and received
// bytes in the status windows, q, and Quit.
TEST_P(MainMenuFlowTest, ReadProcessVariablesSearchesFirstThenMonitors) {
  ShellRig rig;
  auto loop = std::make_shared<sim::InstrumentLoop>();
  for (const sim::InstrumentConfig& config : sim::DefaultLoop()) loop->Add(config);
  rig.ports.SetOpener(0, sim::MakeSimulatedOpener(loop, rig.clock), "simulated loop");
  // COM1, show received bytes, E, address 1; q while it monitors; N.
  rig.keys.AnswerKey(ui::kKeyEnter);
  rig.keys.AnswerKey(ui::kKeyEnter);
  rig.keys.Answer("E1\n");
  rig.keys.PressAfterMs(90'000, ui::KeyForChar('q'));
  rig.keys.Answer("N");
  ShellEnv env{rig.ui, rig.clock, rig.ports, 1, *GetParam(), rig.session, BuiltMainMenuActions()};
  ASSERT_EQ(RunShell(env), 0);
  EXPECT_EQ(rig.keys.KeysLeft(), 0u);

  const auto* shot = rig.recorder.LastWhere([](const ui::Screen& s) {
    return ShowsText(s, "<<  Process Variables  >>") && Trimmed(s, 13, 53, 12) == "mA";
  });
  ASSERT_NE(shot, nullptr);
  const ui::Screen& s = shot->screen;
  // The revision 7 temperature transmitter at address 1: two variables.
  EXPECT_EQ(Trimmed(s, 9, 53, 12), "degC");
  EXPECT_EQ(Trimmed(s, 11, 40, 13), " None");
  EXPECT_EQ(TextAt(s, 19, kComTryColumn, 2), "1 ");
  EXPECT_EQ(Trimmed(s, 19, 42, 38), "Polling Addr in Use:  1");
  // Each reply's bytes stay on the received-bytes row: preambles, the
  // long-frame delimiter and the address of the instrument (11 22 00 01 02).
  EXPECT_EQ(s.RowText(22).rfind("ff ff ff ff ff 86 91 22 0 1 2 3 ", 0), 0u) << s.RowText(22);
  // Only commands 0 and 3 went to it; none to the instrument not chosen
  // but command 0.
  EXPECT_EQ(loop->At(0).Heard().size(), 1u);
  for (const sim::HeardRequest& r : loop->At(1).Heard()) {
    EXPECT_TRUE(r.command == 0 || r.command == 3) << int{r.command};
  }
  EXPECT_GT(loop->At(1).Heard().size(), 10u);
}

}  // namespace
}  // namespace hart::testing
