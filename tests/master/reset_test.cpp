/*
 * Runs the reset action against simulated and scripted instruments and checks the commands heard,
 * the windows shown and the state left behind. The action sends command 38 to clear the
 * configuration changed flag and then command 42 to reset, each with an announcement and an
 * outcome that waits for a key. A reply with a non-zero response code does not stop the sequence,
 * but a missing reply or a key typed during an exchange ends it. Keys are queued before `Run`,
 * because the action goes through all its screens inside that call, and an empty queue afterwards
 * shows that every queued key was used.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "master/actions.h"
#include "tests/link/line_fixture.h"
#include "tests/master/screen_rig.h"
#include "ui/keys.h"

namespace hart {
namespace {

using testing::ScreenRig;
using testing::ShowsText;

// The reset window's text area (rows 5-12, columns 12-68 with a border),
// one entry per non-blank row, blanks around the text cut.
std::vector<std::string> WindowText(const ui::Screen& s) {
  std::vector<std::string> rows;
  // The bounds are top, left, bottom and right, one cell inside the border: rows 6-11 and columns
  // 13-67.
  for (const std::string& line : testing::Lines(s, 6, 13, 11, 67)) {
    // Needs a line with something other than blanks in it: for a blank one `find_first_not_of`
    // gives npos and `substr` throws.
    rows.push_back(line.substr(line.find_first_not_of(' ')));
  }
  return rows;
}

// The screen the window showed last with `text` in it.
std::vector<std::string> WindowShowing(const ScreenRig& rig, const std::string& text) {
  const ui::Screen* s = rig.LastShowing(text);
  // A text that never appeared gives an empty list, so the comparison in the test fails instead of
  // a null pointer being read.
  return s == nullptr ? std::vector<std::string>{} : WindowText(*s);
}

TEST(ResetTest, ClearsTheChangedFlagThenResetsTheInstrument) {
  ScreenRig rig({sim::InstrumentConfig{}});
  rig.Select(0);
  // Set beforehand, so that the flag found cleared at the end is the work of command 38.
  rig.loop->At(0).Live().configChanged = true;
  // One key for each of the two outcomes; the announcements pass by themselves.
  rig.keys.Answer("  ");
  rig.Run(ResetInstrument);
  EXPECT_EQ(rig.keys.KeysLeft(), 0u);
  EXPECT_EQ(rig.CommandsHeard(0), (std::vector<uint8_t>{38, 42}));
  for (const sim::HeardRequest& r : rig.loop->At(0).Heard()) EXPECT_TRUE(r.data.empty());
  EXPECT_FALSE(rig.loop->At(0).Live().configChanged);
  EXPECT_EQ(rig.loop->At(0).Live().resets, 1u);

  const ui::Screen* announce = rig.LastShowing("Resetting Config Changed Flag");
  ASSERT_NE(announce, nullptr);
  // The top border, 57 cells from column 12 to 68, and then a row inside it, 55 cells from column
  // 13 to 67, have the same colours.
  EXPECT_TRUE(testing::AttrRun(*announce, 5, 12, 57, 0x6F));
  EXPECT_TRUE(testing::AttrRun(*announce, 8, 13, 55, 0x6F));
  // Comparing the whole window, not just searching it, also shows that no line of an earlier step
  // was left in it.
  EXPECT_EQ(WindowText(*announce), (std::vector<std::string>{"Resetting Config Changed Flag"}));
  EXPECT_EQ(WindowShowing(rig, "Resetting Field Instrument"),
            (std::vector<std::string>{"Resetting Field Instrument"}));
  EXPECT_EQ(WindowShowing(rig, "Reset Config Changed Sent"),
            (std::vector<std::string>{"Reset Config Changed Sent", "Hit any key to resume"}));
  EXPECT_EQ(WindowShowing(rig, "Reset Command Sent"),
            (std::vector<std::string>{"Reset Command Sent", "Hit any key to resume"}));
  EXPECT_EQ(rig.ui.ActiveWindow(), rig.session.statusWindow);
  // The instrument stays selected after its reset. The session numbers instruments from 1, while
  // `Select(0)` and `At(0)` count from 0.
  EXPECT_EQ(rig.session.instrumentSelected, 1);
}

// Each row makes one of the two commands answer busy once. `mayNotHave` is the full outcome window
// of that command, and `stillDone` is the success line of the other one.
TEST(ResetTest, ANonZeroResponseCodeIsExplainedAndTheResetStillFollows) {
  struct Row {
    const char* name;
    int busyCommand;
    std::vector<std::string> mayNotHave;
    const char* stillDone;
  };
  const Row rows[] = {
      {"38 busy",
       38,
       {"Config Changed Bit", "may not have been reset.", "Hit any key to resume"},
       "Reset Command Sent"},
      {"42 busy",
       42,
       {"Field Instrum may", "not have been reset.", "Hit any key to resume"},
       "Reset Config Changed Sent"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    sim::InstrumentConfig k;
    k.busyAnswers = 1;
    k.busyCommand = row.busyCommand;
    ScreenRig rig({k});
    rig.Select(0);
    rig.keys.Answer("   ");  // the busy screen, the two outcomes
    rig.Run(ResetInstrument);
    EXPECT_EQ(rig.keys.KeysLeft(), 0u);
    // Each command is heard once, so a busy answer counts as a reply and is not tried again.
    EXPECT_EQ(rig.CommandsHeard(0), (std::vector<uint8_t>{38, 42}));
    EXPECT_EQ(rig.Appearances("it is Busy on HART CMD"), 1);
    EXPECT_EQ(WindowShowing(rig, row.mayNotHave.front()), row.mayNotHave);
    EXPECT_NE(rig.LastShowing(row.stillDone), nullptr);
    // A busy instrument does not carry out the command: with 42 busy there is no reset, with 38
    // busy the reset still takes place.
    EXPECT_EQ(rig.loop->At(0).Live().resets, row.busyCommand == 42 ? 0u : 1u);
  }
}

TEST(ResetTest, NoValidReplyShowsTheFailureScreenAndEndsTheReset) {
  struct Row {
    const char* name;
    bool answer38;
    uint8_t failed;
    std::vector<uint8_t> heard;
  };
  // A command without a reply is sent ten times in all. The first row therefore hears ten 38s and
  // no 42; the second hears one 38 and then ten 42s, eleven frames.
  std::vector<uint8_t> tenTimes38(10, 38);
  std::vector<uint8_t> then42(10, 42);
  then42.insert(then42.begin(), 38);
  const Row rows[] = {{"no reply to 38", false, 38, tenTimes38},
                      {"no reply to 42", true, 42, then42}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<uint8_t> heard;
    // The script needs the rig's clock, but the rig is built from the script's responder. The
    // pointer is filled in once the rig exists, which must happen before `Run` delivers the first
    // frame.
    VirtualClock* clock = nullptr;
    uint64_t lastHeardUs = 0;
    testing::ScriptedInstrument instrument([&](const std::vector<uint8_t>& frame) {
      // In a long HART frame the delimiter and five address bytes come first, which puts the
      // command at index 6.
      const uint8_t command = frame[6];
      heard.push_back(command);
      // Overwritten by every frame, so it ends as the time of the last attempt.
      lastHeardUs = clock->NowUs();
      if (command == 38 && row.answer38) return testing::GoodReply(frame, 0, 0, {});
      return std::vector<uint8_t>{};
    });
    ScreenRig rig(instrument.Responder());
    clock = &rig.clock;
    // The scripted instrument is selected directly in the session, so the action starts with its
    // own commands and the script hears no search.
    rig.session.instrumentSelected = 1;
    // The failure screen (and the outcome of 38 when it was answered).
    rig.keys.Answer(row.answer38 ? "  " : " ");
    rig.Run(ResetInstrument);
    EXPECT_EQ(rig.keys.KeysLeft(), 0u);
    EXPECT_EQ(heard, row.heard);
    const std::string failure = "Error -- HART CMD " + std::to_string(row.failed);
    EXPECT_EQ(rig.Appearances(failure), 1);
    // A second's pause after the last attempt went unanswered, then the
    // failure screen.
    const auto* shown = rig.recorder.FirstWhereFrom(
        lastHeardUs, [&failure](const ui::Screen& s) { return ShowsText(s, failure); });
    ASSERT_NE(shown, nullptr);
    EXPECT_GE(shown->atUs - lastHeardUs, 1'000'000u);
    // Both the wait for the last reply and the pause must fit in these two seconds.
    EXPECT_LT(shown->atUs - lastHeardUs, 2'000'000u);
    EXPECT_EQ(rig.LastShowing("Reset Command Sent"), nullptr);
    EXPECT_EQ(rig.LastShowing("Reset Config Changed Sent") != nullptr, row.answer38);
    EXPECT_EQ(rig.ui.ActiveWindow(), rig.session.statusWindow);
  }
}

TEST(ResetTest, ALaterRevisionsReplyToThirtyEightWithItsChangeCounterCounts) {
  // Revision 7 instruments answer command 38 with their configuration change
  // counter; the master reads no data of it, and the reset follows.
  std::vector<uint8_t> heard;
  // The answer to 38 carries two data bytes and the answer to 42 none; both must count as success.
  testing::ScriptedInstrument instrument([&](const std::vector<uint8_t>& frame) {
    heard.push_back(frame[6]);
    return testing::GoodReply(
        frame, 0, 0, frame[6] == 38 ? std::vector<uint8_t>{0x00, 0x07} : std::vector<uint8_t>{});
  });
  ScreenRig rig(instrument.Responder());
  rig.session.instrumentSelected = 1;
  rig.keys.Answer("  ");
  rig.Run(ResetInstrument);
  EXPECT_EQ(heard, (std::vector<uint8_t>{38, 42}));
  EXPECT_NE(rig.LastShowing("Reset Config Changed Sent"), nullptr);
  EXPECT_NE(rig.LastShowing("Reset Command Sent"), nullptr);
}

// A key that stops an exchange is no reply: neither step may say it was
// sent, and no reset follows a flag reset that did not take place.
TEST(ResetTest, AKeyThatStopsAnExchangeClaimsNothing) {
  struct Row {
    const char* name;
    uint64_t keyAtMs;            // from the start of the action
    std::vector<uint8_t> heard;  // repeats of a command (its attempts) counted once
    std::vector<std::string> said;
    const char* neverShown;
  };
  const Row rows[] = {
      // During the second of "Resetting Config Changed Flag": command 38 is
      // never sent.
      {"key before 38",
       500,
       {},
       {"Reset Config Changed", "not sent or not confirmed:", "a key was pressed.",
        "Hit any key to resume"},
       "Reset Config Changed Sent"},
      // While command 42 goes unanswered, after the outcome of 38.
      {"key during 42",
       4000,
       {38, 42},
       {"Reset Command", "not sent or not confirmed:", "a key was pressed.",
        "Hit any key to resume"},
       "Reset Command Sent"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<uint8_t> heard;
    testing::ScriptedInstrument instrument([&](const std::vector<uint8_t>& frame) {
      heard.push_back(frame[6]);
      if (frame[6] == 38) return testing::GoodReply(frame, 0, 0, {});
      return std::vector<uint8_t>{};
    });
    ScreenRig rig(instrument.Responder());
    rig.session.instrumentSelected = 1;
    rig.keys.PressAfterMs(row.keyAtMs, ui::KeyForChar('x'));
    // The key that stops the exchange is not among these. The first row has only the "not sent or
    // not confirmed" window to leave, the second has the outcome of 38 before it.
    rig.keys.Answer(row.heard.empty() ? " " : "  ");
    rig.Run(ResetInstrument);
    EXPECT_EQ(rig.keys.KeysLeft(), 0u);
    // `unique` merges neighbouring repeats, so 38, 42, 42 becomes 38, 42. How many attempts fit in
    // before the key depends on the timing, so only the order is checked.
    heard.erase(std::unique(heard.begin(), heard.end()), heard.end());
    EXPECT_EQ(heard, row.heard);
    EXPECT_EQ(WindowShowing(rig, "not sent or not confirmed:"), row.said);
    EXPECT_EQ(rig.LastShowing(row.neverShown), nullptr);
    // The reset is announced only when 38 was answered; a key before 38 ends the action without
    // reaching that step.
    EXPECT_EQ(rig.LastShowing("Resetting Field Instrument") != nullptr, !row.heard.empty());
    EXPECT_EQ(rig.ui.ActiveWindow(), rig.session.statusWindow);
  }
}

}  // namespace
}  // namespace hart
