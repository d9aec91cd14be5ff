#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "master/actions.h"
#include "tests/link/line_fixture.h"
#include "tests/master/screen_rig.h"
#include "ui/keys.h"

namespace hart {
namespace {

using testing::Lines;
using testing::ScreenRig;
using testing::ShowsText;
using testing::Trimmed;
using ui::kKeyDown;
using ui::kKeyEnter;
using ui::kKeyEsc;
using ui::kKeyUp;

// ---- Keys, one per wait of the screen.
using Keys = std::vector<int>;

Keys operator+(Keys a, const Keys& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
Keys Typed(const std::string& text) {
  Keys keys;
  for (char ch : text) keys.push_back(ui::KeyForChar(ch));
  return keys;
}
Keys Repeat(int key, int times) { return Keys(static_cast<size_t>(times), key); }
const Keys kEnter{kKeyEnter};
const Keys kEsc{kKeyEsc};
const Keys kAnyKey = Typed(" ");

// The menu of changes, its bar on the first of them: 1 range values,
// 2 display units, 3 damping, 4 transfer function, 5 quit.
Keys Change(int change) { return Repeat(kKeyDown, change - 1) + kEnter; }
// "MORE UNITS" is the last item of a page; the bar starts on the first and
// goes round from it to the last.
Keys MoreUnits(int pages) {
  Keys keys;
  for (int p = 0; p < pages; ++p) keys = keys + Keys{kKeyUp, kKeyEnter};
  return keys;
}
// Item `item` of the page after `pages` pages of "MORE UNITS".
Keys Unit(int pages, int item) { return MoreUnits(pages) + Repeat(kKeyDown, item) + kEnter; }

// Runs the action with `keys`, then Esc at the menu of changes; every key
// must be taken and every window closed.
void RunWith(ScreenRig& rig, const Keys& keys) {
  for (int key : keys + kEsc) rig.keys.AnswerKey(key);
  rig.Run(WritePvControl);
  EXPECT_EQ(rig.keys.KeysLeft(), 0u);
  EXPECT_EQ(rig.ui.ActiveWindow(), rig.session.statusWindow);
}

// ---- Screen regions.
std::string LeftTrimmed(std::string text) {
  text.erase(0, text.find_first_not_of(' '));
  return text;
}
// The lines of the window a change explains itself and its outcome in
// (screen rows 2-17, columns 30-70), blanks around each cut.
std::vector<std::string> ChangeWindow(const ui::Screen& s) {
  std::vector<std::string> lines = Lines(s, 3, 31, 16, 69);
  for (std::string& line : lines) line = LeftTrimmed(line);
  return lines;
}
// Whether the change window ever showed exactly `lines`.
bool ChangeWindowShowed(const ScreenRig& rig, const std::vector<std::string>& lines) {
  return rig.recorder.LastWhere(
             [&lines](const ui::Screen& s) { return ChangeWindow(s) == lines; }) != nullptr;
}
// How many screens presented the change window with the key prompt of an
// outcome at its end.
int OutcomeScreens(const ScreenRig& rig) {
  int count = 0;
  for (const auto& shot : rig.recorder.Shots()) {
    const std::vector<std::string> lines = ChangeWindow(shot.screen);
    if (!lines.empty() && lines.back() == "Hit any key to resume.") ++count;
  }
  return count;
}
// The list window's last item ("MORE UNITS" or "START AGAIN"), which tells
// the pages apart.
std::string LastListItem(const ui::Screen& s) { return Trimmed(s, 22, 3, 17); }
// How many times a page ending in `item` appeared.
int PageAppearances(const ScreenRig& rig, const std::string& item) {
  int count = 0;
  bool before = false;
  for (const auto& shot : rig.recorder.Shots()) {
    const bool now = LastListItem(shot.screen) == item;
    if (now && !before) ++count;
    before = now;
  }
  return count;
}
const ui::Screen* LastPageShowing(const ScreenRig& rig, const std::string& item) {
  const auto* shot =
      rig.recorder.LastWhere([&item](const ui::Screen& s) { return LastListItem(s) == item; });
  return shot == nullptr ? nullptr : &shot->screen;
}

bool SameCells(const ui::Screen& a, const ui::Screen& b) {
  for (int row = 0; row < ui::kScreenRows; ++row) {
    if (!std::equal(a.cells[row], a.cells[row] + ui::kScreenCols, b.cells[row])) return false;
  }
  return true;
}
constexpr const char* kTitle = "<< Select Desired Change for Primary Variable >>";

// An instrument whose settings all differ from what the tests write.
sim::InstrumentConfig Transmitter() {
  sim::InstrumentConfig k;
  k.pvAmplitude = 0;
  k.pvUnits = 8;  // mbar
  k.rangeUnits = 8;
  k.upperRange = 250.0f;
  k.lowerRange = -50.0f;
  k.damping = 0.5f;
  k.transferFunction = 0;
  return k;
}

struct Request {
  uint8_t command;
  std::vector<uint8_t> data;
  bool operator==(const Request&) const = default;
};
std::vector<Request> Heard(const ScreenRig& rig) {
  std::vector<Request> heard;
  for (const sim::HeardRequest& r : rig.loop->At(0).Heard()) heard.push_back({r.command, r.data});
  return heard;
}

TEST(PvControlTest, EachChangeSendsItsWriteAndTheInstrumentTakesIt) {
  using State = sim::Instrument::State;
  struct Row {
    const char* name;
    Keys keys;
    std::vector<Request> sent;
    std::vector<std::string> outcome;  // the change window's lines at the end
    std::function<void(const State&)> check;
  };
  const Row rows[] = {
      {"range values kPA, 100.0, 0.0",
       Change(1) + Unit(0, 12) + Typed("100\n0\n") + kAnyKey,
       {{35, {0x0C, 0x42, 0xC8, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}}},
       {"New Range Values Written", "Hit any key to resume."},
       [](const State& s) {
         EXPECT_EQ(s.rangeUnits, 12);
         EXPECT_EQ(s.upperRange, 100.0f);
         EXPECT_EQ(s.lowerRange, 0.0f);
       }},
      {"range values bar, 150, -20.5 in exponent form",
       Change(1) + Unit(0, 7) + Typed("1.5e2\n-20.5\n") + kAnyKey,
       {{35, {0x07, 0x43, 0x16, 0x00, 0x00, 0xC1, 0xA4, 0x00, 0x00}}},
       {"New Range Values Written", "Hit any key to resume."},
       [](const State& s) {
         EXPECT_EQ(s.rangeUnits, 7);
         EXPECT_EQ(s.upperRange, 150.0f);
         EXPECT_EQ(s.lowerRange, -20.5f);
       }},
      {"display units: the third unit of the page at 40",
       Change(2) + Unit(2, 2) + kAnyKey,
       {{44, {42}}},
       {"New Units Written", "Hit any key to resume."},
       [](const State& s) { EXPECT_EQ(s.pvUnits, 42); }},
      {"damping 2.5 s",
       Change(3) + Typed("2.5\n") + kAnyKey,
       {{34, {0x40, 0x20, 0x00, 0x00}}},
       {"New Damping Written", "Hit any key to resume."},
       [](const State& s) { EXPECT_EQ(s.damping, 2.5f); }},
      {"SQR ROOT",
       Change(4) + Repeat(kKeyDown, 1) + kEnter + kAnyKey,
       {{47, {0x01}}},
       {"New Transfer Function", "Written", "Hit any key to resume."},
       [](const State& s) { EXPECT_EQ(s.transferFunction, 1); }},
      {"SQR ROOT by its letter, then LINEAR by Enter",
       Change(4) + Typed("b") + kAnyKey + Change(4) + kEnter + kAnyKey,
       {{47, {0x01}}, {47, {0x00}}},
       {"New Transfer Function", "Written", "Hit any key to resume."},
       [](const State& s) { EXPECT_EQ(s.transferFunction, 0); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScreenRig rig({Transmitter()});
    rig.Select(0);
    RunWith(rig, row.keys);
    EXPECT_EQ(Heard(rig), row.sent);
    row.check(rig.loop->At(0).Live());
    EXPECT_TRUE(ChangeWindowShowed(rig, row.outcome));
    EXPECT_EQ(rig.LastShowing("HART CMD"), nullptr);
    // The menu of changes came back after each change.
    EXPECT_EQ(rig.Appearances(kTitle), static_cast<int>(row.sent.size()) + 1);
  }
}

TEST(PvControlTest, TheMenuOfChangesAndQuit) {
  ScreenRig rig({Transmitter()});
  rig.Select(0);
  // From the first item the bar goes round to "Quit".
  for (int key : {kKeyUp, kKeyEnter}) rig.keys.AnswerKey(key);
  rig.Run(WritePvControl);
  EXPECT_EQ(rig.keys.KeysLeft(), 0u);
  EXPECT_TRUE(Heard(rig).empty());
  EXPECT_EQ(rig.ui.ActiveWindow(), rig.session.statusWindow);

  const ui::Screen* s = rig.LastShowing(kTitle);
  ASSERT_NE(s, nullptr);
  // Rows 5-15, columns 10-70, white on blue; the title centred on the
  // first row inside.
  EXPECT_EQ(testing::ColumnOf(*s, 6, kTitle), 11 + (59 - 48) / 2);
  EXPECT_TRUE(testing::AttrRun(*s, 5, 10, 61, 0x1F));
  const char* items[] = {"Enter New Range Values", "Enter New Display Units",
                         "Enter New Damping Value", "Enter New Transfer Function", "Quit"};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Trimmed(*s, 9 + i, 17, 40), items[i]) << i;
  // The bar (0x31) lay on "Quit" when it was chosen; the others in 0x0F.
  EXPECT_TRUE(testing::AttrRun(*s, 13, 16, 20, 0x31));
  EXPECT_TRUE(testing::AttrRun(*s, 9, 16, 20, 0x0F));
}

TEST(PvControlTest, TheUnitsListPagesAndTheChosenLabel) {
  ScreenRig rig({Transmitter()});
  rig.Select(0);
  RunWith(rig, Change(2) + Unit(0, 12) + kAnyKey);

  // The first page: codes 0-19 and "MORE UNITS", in the list window at
  // rows 1-23, columns 1-20, white on red.
  const ui::Screen* page = LastPageShowing(rig, "MORE UNITS");
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(Trimmed(*page, 2, 3, 17), "Undefined");
  EXPECT_EQ(Trimmed(*page, 9, 3, 17), "bar");
  EXPECT_EQ(Trimmed(*page, 14, 3, 17), "kPA");
  EXPECT_EQ(Trimmed(*page, 21, 3, 17), "CuMtr/hr");
  EXPECT_TRUE(testing::AttrRun(*page, 2, 1, 20, 0x4F));
  // Beside it, the explanation.
  EXPECT_EQ(
      ChangeWindow(*page),
      (std::vector<std::string>{
          "What are the units you want", "For the Primary Variable?", "(These are the units that",
          "the Field Instrument will send", "along with the Primary Variable", "value).",
          "Select Units From Table", "at Left.  If you don't see", "the units you want, select",
          "'MORE UNITS' for the next", "list of units."}));
  EXPECT_TRUE(testing::AttrRun(*page, 3, 31, 39, 0x0F));

  // The chosen label for a second in green, the list closed.
  const auto* shot =
      rig.recorder.LastWhere([](const ui::Screen& s) { return Trimmed(s, 4, 3, 22) == "  kPA"; });
  ASSERT_NE(shot, nullptr);
  const ui::Screen* chosen = &shot->screen;
  EXPECT_TRUE(testing::AttrRun(*chosen, 2, 2, 24, 0x2F));
  EXPECT_EQ(LastListItem(*chosen), "");
  EXPECT_EQ(Heard(rig), (std::vector<Request>{{44, {12}}}));
}

TEST(PvControlTest, StartAgainOnTheLastPageGoesBackToTheFirst) {
  ScreenRig rig({Transmitter()});
  rig.Select(0);
  // Nine pages on, the tenth (180-199) ends in "START AGAIN"; after it the
  // first page again, where the fourth unit is code 3.
  RunWith(rig, Change(1) + MoreUnits(9) + Keys{kKeyUp, kKeyEnter} + Unit(0, 3) + Typed("10\n0\n") +
                   kAnyKey);
  EXPECT_EQ(PageAppearances(rig, "START AGAIN"), 1);
  EXPECT_EQ(PageAppearances(rig, "MORE UNITS"), 2);
  const ui::Screen* last = LastPageShowing(rig, "START AGAIN");
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(Trimmed(*last, 2, 3, 17), "Undefined");  // code 180
  const std::vector<Request> heard = Heard(rig);
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].data[0], 3);
  EXPECT_EQ(rig.loop->At(0).Live().rangeUnits, 3);
}

TEST(PvControlTest, EscAbandonsAChangeSendsNothingAndClosesItsWindows) {
  struct Row {
    const char* name;
    Keys keys;
  };
  const Row rows[] = {
      {"range units, first page", Change(1) + kEsc},
      {"range units, second page", Change(1) + MoreUnits(1) + kEsc},
      {"range units, tenth page", Change(1) + MoreUnits(9) + kEsc},
      {"display units, first page", Change(2) + kEsc},
      {"display units, second page", Change(2) + MoreUnits(1) + kEsc},
      {"display units, tenth page", Change(2) + MoreUnits(9) + kEsc},
      {"upper range value", Change(1) + Unit(0, 12) + kEsc},
      {"lower range value", Change(1) + Unit(0, 12) + Typed("100\n") + kEsc},
      {"damping", Change(3) + kEsc},
      {"transfer function", Change(4) + kEsc},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScreenRig rig({Transmitter()});
    rig.Select(0);
    RunWith(rig, row.keys);
    EXPECT_TRUE(Heard(rig).empty());
    EXPECT_EQ(rig.loop->At(0).Live().rangeUnits, 8);
    // The menu came back exactly as it first showed: every window of the
    // change is gone.
    const auto& shots = rig.recorder.Shots();
    auto menuShown = [](const ui::Screen& s) {
      return ShowsText(s, kTitle) && ShowsText(s, "Enter New Transfer Function");
    };
    const auto first = std::find_if(shots.begin(), shots.end(),
                                    [&](const auto& shot) { return menuShown(shot.screen); });
    ASSERT_NE(first, shots.end());
    EXPECT_TRUE(SameCells(first->screen, rig.recorder.LastWhere(menuShown)->screen));
    EXPECT_EQ(rig.Appearances(kTitle), 2);
  }
}

// The four changes as keys up to their write, with what they say after it.
struct ChangeCase {
  const char* name;
  Keys keys;
  uint8_t command;
  uint32_t msBeforeWrite;  // the pauses of the screens before the request
  std::vector<std::string> done;
  std::vector<std::string> mayNotHave;
  const char* subject;
  // A response code with the right data count, and what its screen says.
  uint8_t warning;
  const char* warningScreen;
};
std::vector<ChangeCase> Changes() {
  return {
      {"range values",
       Change(1) + Unit(0, 12) + Typed("100\n0\n"),
       35,
       1500,
       {"New Range Values Written"},
       {"New Range Values", "may not have been written"},
       "New Range Values",
       14,
       "of Span Too Small"},
      {"display units",
       Change(2) + Unit(0, 12),
       44,
       1500,
       {"New Units Written"},
       {"New Units may", "not have been written."},
       "New Units",
       8,
       "a warning or error that is not"},
      {"damping",
       Change(3) + Typed("2.5\n"),
       34,
       1500,
       {"New Damping Written"},
       {"New Damping may", "not have been written."},
       "New Damping",
       8,
       "Set to Nearest Possible Value"},
      {"transfer function",
       Change(4) + kEnter,
       47,
       500,
       {"New Transfer Function", "Written"},
       {"New Transfer Function", "may not have been written."},
       "New Transfer Function",
       8,
       "a warning or error that is not"},
  };
}

std::vector<std::string> WithKeyPrompt(std::vector<std::string> lines) {
  lines.push_back("Hit any key to resume.");
  return lines;
}

TEST(PvControlTest, EachReplyIsJudged) {
  enum Outcome { kSuccess, kCode, kWrongCount, kNoReply };
  for (const ChangeCase& change : Changes()) {
    for (Outcome outcome : {kSuccess, kCode, kWrongCount, kNoReply}) {
      SCOPED_TRACE(std::string(change.name) + " outcome " + std::to_string(outcome));
      // A good reply echoes the written data; an error reply (access
      // restricted) is the status bytes alone.
      testing::ScriptedInstrument instrument([&](const std::vector<uint8_t>& frame) {
        EXPECT_EQ(frame[6], change.command);
        const std::vector<uint8_t> written(frame.begin() + 8, frame.end() - 1);
        switch (outcome) {
          case kSuccess:
            return testing::GoodReply(frame, 0, 0, written);
          case kCode:
            return testing::GoodReply(frame, change.warning, 0, written);
          case kWrongCount:
            return testing::GoodReply(frame, 16, 0, {});
          case kNoReply:
            break;
        }
        return std::vector<uint8_t>{};
      });
      ScreenRig rig(instrument.Responder());
      rig.session.instrumentSelected = 1;
      const bool replied = outcome == kSuccess || outcome == kCode;
      RunWith(rig, change.keys + (outcome == kSuccess ? Keys{} : kAnyKey) +
                       (replied ? kAnyKey : Keys{}));
      EXPECT_EQ(instrument.FramesHeard(), outcome == kNoReply ? 10 : 1);

      switch (outcome) {
        case kSuccess:
          EXPECT_TRUE(ChangeWindowShowed(rig, WithKeyPrompt(change.done)));
          EXPECT_EQ(rig.LastShowing("HART CMD"), nullptr);
          break;
        case kCode:
          // The code's screen, then the failure lines.
          EXPECT_EQ(rig.Appearances(change.warningScreen), 1);
          EXPECT_TRUE(ChangeWindowShowed(rig, WithKeyPrompt(change.mayNotHave)));
          EXPECT_FALSE(ChangeWindowShowed(rig, WithKeyPrompt(change.done)));
          EXPECT_LT(rig.recorder.LastWhere(
                        [&](const ui::Screen& s) { return ShowsText(s, change.warningScreen); }),
                    rig.recorder.LastWhere([&](const ui::Screen& s) {
                      return ChangeWindow(s) == WithKeyPrompt(change.mayNotHave);
                    }));
          break;
        case kWrongCount:
          EXPECT_EQ(rig.Appearances("'Access Restricted' Error on HART CMD"), 1);
          EXPECT_EQ(OutcomeScreens(rig), 0);
          break;
        case kNoReply: {
          const std::string failure = "Error -- HART CMD " + std::to_string(change.command);
          EXPECT_EQ(rig.Appearances(failure), 1);
          // No pause between the last attempt and the failure screen.
          EXPECT_LT(rig.UsBeforeFirstShowing(failure), 1'000'000u);
          EXPECT_EQ(rig.LastShowing("Status1 Byte"), nullptr);
          EXPECT_EQ(OutcomeScreens(rig), 0);
          break;
        }
      }
    }
  }
}

TEST(PvControlTest, AReplyOfTheRightCountWithCodeZeroButAnotherLengthIsAByteCountFault) {
  // A reply with code 0 and no data: only the byte-count screen.
  testing::ScriptedInstrument instrument(
      [](const std::vector<uint8_t>& frame) { return testing::GoodReply(frame, 0, 0, {}); });
  ScreenRig rig(instrument.Responder());
  rig.session.instrumentSelected = 1;
  RunWith(rig, Change(3) + Typed("2.5\n") + kAnyKey);
  EXPECT_EQ(rig.Appearances("Received Byte Count"), 1);
  EXPECT_EQ(OutcomeScreens(rig), 0);
}

TEST(PvControlTest, AKeyThatStopsTheWriteSaysItWasNotSentOrNotConfirmed) {
  for (const ChangeCase& change : Changes()) {
    SCOPED_TRACE(change.name);
    // The instrument hears and carries out the first request but its reply
    // is lost; a key typed meanwhile stops the retries. Nothing is known of
    // the write, so neither success nor a response code may be shown.
    ScreenRig rig({Transmitter()});
    rig.Select(0);
    sim::ReplyFault silent;
    silent.silence = true;
    rig.line->AddReplyFault(silent);
    rig.keys.PressAfterMs(change.msBeforeWrite + 200, ui::KeyForChar('x'));
    RunWith(rig, change.keys + kAnyKey);
    EXPECT_EQ(rig.CommandsHeard(0), std::vector<uint8_t>{change.command});
    EXPECT_TRUE(ChangeWindowShowed(rig, {change.subject, "not sent or not confirmed:",
                                         "a key was pressed.", "Hit any key to resume."}));
    EXPECT_EQ(rig.LastShowing("HART CMD"), nullptr);
    EXPECT_EQ(rig.LastShowing("Received Byte Count"), nullptr);
    EXPECT_FALSE(ChangeWindowShowed(rig, WithKeyPrompt(change.done)));
  }
}

TEST(PvControlTest, AKeyTypedBeforeTheDampingGoesOutStopsIt) {
  ScreenRig rig({Transmitter()});
  rig.Select(0);
  // During the second's pause between the prompt and the request.
  rig.keys.PressAfterMs(1000, ui::KeyForChar('x'));
  RunWith(rig, Change(3) + Typed("2.5\n") + kAnyKey);
  EXPECT_TRUE(Heard(rig).empty());
  EXPECT_EQ(rig.loop->At(0).Live().damping, 0.5f);
  EXPECT_TRUE(ChangeWindowShowed(rig, {"New Damping", "not sent or not confirmed:",
                                       "a key was pressed.", "Hit any key to resume."}));
  EXPECT_EQ(rig.LastShowing("Received Byte Count"), nullptr);
}

TEST(PvControlTest, ALineWithoutANumberIsRefusedAndAskedAgain) {
  struct Row {
    const char* name;
    Keys keys;
    std::vector<Request> sent;
    int refusals;
  };
  const Row rows[] = {
      {"upper range value, then an empty lower range value",
       Change(1) + Unit(0, 12) + Typed("abc\n") + kAnyKey + Typed("100\n") + kEnter + kAnyKey +
           Typed("0\n") + kAnyKey,
       {{35, {0x0C, 0x42, 0xC8, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}}},
       2},
      {"damping",
       Change(3) + Typed("- 1\n") + kAnyKey + Typed("2.5\n") + kAnyKey,
       {{34, {0x40, 0x20, 0x00, 0x00}}},
       1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScreenRig rig({Transmitter()});
    rig.Select(0);
    RunWith(rig, row.keys);
    EXPECT_EQ(Heard(rig), row.sent);
    EXPECT_EQ(rig.Appearances("Bad Number"), row.refusals);
  }
  // The prompt is written again on a clean window after a refusal.
  ScreenRig rig({Transmitter()});
  rig.Select(0);
  RunWith(rig, Change(3) + Typed("x\n") + kAnyKey + kEsc);
  EXPECT_TRUE(Heard(rig).empty());
  const auto* again = rig.recorder.LastWhere([](const ui::Screen& s) {
    return ChangeWindow(s) == std::vector<std::string>{"Enter the Time Constant (in",
                                                       "Seconds) to use for the New",
                                                       "Damping Value.", ":"};
  });
  ASSERT_NE(again, nullptr);
  EXPECT_FALSE(ShowsText(again->screen, "Bad Number"));
}

// A number line is one finite number, blanks after it allowed: anything
// else is refused, never sent as the number it starts with or as an
// infinity.
TEST(PvControlTest, WhatIsNoValueIsRefusedAndAskedAgain) {
  const Request damping25{34, {0x40, 0x20, 0x00, 0x00}};
  struct Row {
    const char* typed;
    int refusals;
  };
  const Row rows[] = {
      {"12abc", 1}, {"12 3", 1}, {"2.5x", 1},  {"nan", 1},  {"NAN", 1},  {"inf", 1},
      {"-inf", 1},  {"1e39", 1}, {"-1e39", 1}, {"2.5 ", 0}, {" 2.5", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string("\"") + row.typed + "\"");
    ScreenRig rig({Transmitter()});
    rig.Select(0);
    Keys keys = Change(3) + Typed(std::string(row.typed) + "\n");
    if (row.refusals > 0) keys = keys + kAnyKey + Typed("2.5\n");
    RunWith(rig, keys + kAnyKey);
    EXPECT_EQ(Heard(rig), (std::vector<Request>{damping25}));
    EXPECT_EQ(rig.Appearances("Bad Number"), row.refusals);
  }
  // The range values go through the same prompt: an infinite upper and a
  // not-a-number lower value are refused.
  ScreenRig rig({Transmitter()});
  rig.Select(0);
  RunWith(rig, Change(1) + Unit(0, 12) + Typed("inf\n") + kAnyKey + Typed("100\n") +
                   Typed("nan\n") + kAnyKey + Typed("0\n") + kAnyKey);
  EXPECT_EQ(Heard(rig),
            (std::vector<Request>{{35, {0x0C, 0x42, 0xC8, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}}}));
  EXPECT_EQ(rig.Appearances("Bad Number"), 2);
}

TEST(PvControlTest, TheRangePromptsAndTheTransferFunctionMenu) {
  ScreenRig rig({Transmitter()});
  rig.Select(0);
  RunWith(rig, Change(1) + Unit(0, 12) + Typed("100\n0\n") + kAnyKey + Change(4) + kEsc);
  const ui::Screen* page = LastPageShowing(rig, "MORE UNITS");
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(ChangeWindow(*page),
            (std::vector<std::string>{"What are the units you want", "For the Range Value entries?",
                                      "Select Units From Table", "at Left.  If you don't see",
                                      "the units you want, select", "'MORE UNITS' for the next",
                                      "list of units."}));
  EXPECT_TRUE(ChangeWindowShowed(rig, {"Enter Upper Range Value:", "100"}));
  EXPECT_TRUE(ChangeWindowShowed(rig, {"Enter Lower Range Value:", "0"}));
  const ui::Screen* upper = rig.LastShowing("Enter Upper Range Value:");
  ASSERT_NE(upper, nullptr);
  // The value is typed on the second row below the prompt, after nine blanks.
  EXPECT_EQ(Trimmed(*upper, 7, 31, 39), "         100");
  const ui::Screen* menu = rig.LastShowing("SQR ROOT");
  ASSERT_NE(menu, nullptr);
  EXPECT_EQ(ChangeWindow(*menu),
            (std::vector<std::string>{"<<  Select Primary Variable  >>",
                                      "<<  Transfer Function  >>", "LINEAR", "SQR ROOT"}));
  EXPECT_EQ(Trimmed(*menu, 6, 37, 20), "LINEAR");
  EXPECT_TRUE(testing::AttrRun(*menu, 6, 36, 20, 0x31));  // the bar starts on LINEAR
}

TEST(PvControlTest, NothingSelectedAndNothingFoundDoesNothing) {
  ScreenRig rig(std::vector<sim::InstrumentConfig>{});
  rig.keys.Answer(" ");  // "No Field Instrument Found"
  rig.Run(WritePvControl);
  EXPECT_EQ(rig.keys.KeysLeft(), 0u);
  EXPECT_NE(rig.LastShowing("No Field Instrument Found"), nullptr);
  EXPECT_EQ(rig.LastShowing(kTitle), nullptr);
  EXPECT_EQ(rig.session.instrumentSelected, 0);
  EXPECT_EQ(rig.ui.ActiveWindow(), rig.session.statusWindow);
}

}  // namespace
}  // namespace hart
