#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/encoding.h"
#include "master/actions.h"
#include "tests/link/line_fixture.h"
#include "tests/master/screen_rig.h"
#include "ui/keys.h"

namespace hart {
namespace {

using testing::ScreenRig;
using testing::ShowsText;
using testing::Trimmed;

sim::InstrumentConfig Still(uint8_t variables = 4, uint8_t revision = 5) {
  sim::InstrumentConfig k;
  k.pvAmplitude = 0;  // 50 kPA, so 12 mA on the 0-100 range
  k.dynamicVariables = variables;
  k.universalRevision = revision;
  return k;
}

// Values (columns 40-52) and units (53-64) from screen row 9 on.
std::vector<std::string> ValueRows(const ui::Screen& s, int rows) {
  std::vector<std::string> out;
  for (int row = 9; row < 9 + rows; ++row) {
    out.push_back(s.Text(row, 40, 13) + "|" + Trimmed(s, row, 53, 12));
  }
  return out;
}

// The last screen of a pass that drew every row, the current included.
const ui::Screen* LastFullPass(const ScreenRig& rig, int currentRow) {
  const auto* shot = rig.recorder.LastWhere(
      [currentRow](const ui::Screen& s) { return Trimmed(s, currentRow, 53, 12) == "mA"; });
  return shot == nullptr ? nullptr : &shot->screen;
}

TEST(MonitorsTest, ProcessVariablesShowEveryVariableWithItsUnits) {
  ScreenRig rig({Still()});
  rig.Select(0);
  rig.keys.PressAfterMs(5000, ui::KeyForChar('q'));
  rig.Run(ReadProcessVariables);
  const ui::Screen* s = LastFullPass(rig, 13);
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(ShowsText(*s, "<<  Process Variables  >>"));
  EXPECT_TRUE(ShowsText(*s, "Hit 'q' key to exit function"));
  EXPECT_EQ(Trimmed(*s, 7, 11, 56), "                              VALUE       UNITS");
  EXPECT_EQ(Trimmed(*s, 9, 11, 28), "  1st (primary) variable");
  EXPECT_EQ(Trimmed(*s, 13, 11, 28), "  primary var current");
  EXPECT_EQ(ValueRows(*s, 5), (std::vector<std::string>{"      50     |kPA", "    23.5     |degC",
                                                        "   101.3     |kPA", "      12     |mA",
                                                        "      12     |mA"}));
  EXPECT_TRUE(testing::AttrRun(*s, 9, 40, 25, 0x1A));
  // Several passes, each a second or more apart; only command 3.
  const std::vector<uint8_t> heard = rig.CommandsHeard(0);
  EXPECT_GE(heard.size(), 3u);
  EXPECT_LE(heard.size(), 5u);
  for (uint8_t c : heard) EXPECT_EQ(c, 3);
  EXPECT_EQ(rig.ui.ActiveWindow(), rig.session.statusWindow);
}

TEST(MonitorsTest, MissingVariablesShowNoneAndTheCurrentStaysOnTheFifthRow) {
  ScreenRig rig({Still(2)});
  rig.Select(0);
  rig.keys.PressAfterMs(3000, ui::KeyForChar('q'));
  rig.Run(ReadProcessVariables);
  const ui::Screen* s = LastFullPass(rig, 13);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(ValueRows(*s, 5),
            (std::vector<std::string>{"      50     |kPA", "    23.5     |degC", " None        |",
                                      " None        |", "      12     |mA"}));
}

TEST(MonitorsTest, PrimaryVariableWithItsRangeLeavesOnLowerCaseQOnly) {
  ScreenRig rig({Still()});
  rig.Select(0);
  // x and Q go on (x is echoed under the last row until the next pass).
  rig.keys.PressAfterMs(2000, ui::KeyForChar('x'));
  rig.keys.PressAfterMs(3000, ui::KeyForChar('Q'));
  rig.keys.PressAfterMs(5000, ui::KeyForChar('q'));
  rig.Run(ReadPrimaryVariable);
  EXPECT_EQ(rig.keys.KeysLeft(), 0u);
  const ui::Screen* s = LastFullPass(rig, 10);
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(ShowsText(*s, "<<  Primary Variable  >>"));
  EXPECT_EQ(Trimmed(*s, 14, 11, 56), "    LOWER RANGE:        0     UPPER RANGE:      100");
  EXPECT_EQ(ValueRows(*s, 2), (std::vector<std::string>{"      50     |kPA", "      12     |mA"}));
  // Echoed at the cursor of the units window: under the last row drawn.
  EXPECT_NE(rig.recorder.LastWhere([](const ui::Screen& screen) {
    return Trimmed(screen, 9, 53, 12) == "kPA" && Trimmed(screen, 11, 53, 12) == "x";
  }),
            nullptr);
  // The range once, then command 3 back to back.
  const std::vector<uint8_t> heard = rig.CommandsHeard(0);
  ASSERT_GE(heard.size(), 4u);
  EXPECT_EQ(heard[0], 15);
  for (size_t i = 1; i < heard.size(); ++i) EXPECT_EQ(heard[i], 3);
  EXPECT_EQ(rig.ui.ActiveWindow(), rig.session.statusWindow);
}

TEST(MonitorsTest, AKeyTypedDuringTheRetriesEndsThem) {
  ScreenRig rig({Still()});
  rig.Select(0);
  sim::ReplyFault silent;
  silent.silence = true;
  rig.line->AddReplyFault(silent);
  // Range read fails: its failure screen, then nothing more.
  rig.keys.Answer(" ");
  rig.Run(ReadPrimaryVariable);
  EXPECT_EQ(rig.Appearances("Error -- HART CMD 15"), 1);
  EXPECT_EQ(rig.LastShowing("<<  Primary Variable  >>"), nullptr);

  // The monitor of process variables against a silent instrument: q typed
  // during the third attempt ends the retries and the screen.
  rig.keys.PressAfterMs(1500, ui::KeyForChar('q'));
  rig.Run(ReadProcessVariables);
  EXPECT_EQ(rig.keys.KeysLeft(), 0u);
  EXPECT_EQ(rig.LastShowing("Error -- HART CMD 3"), nullptr);
  EXPECT_LT(rig.clock.NowUs(), 1'000'000 + 20'000'000u);
  EXPECT_EQ(rig.ui.ActiveWindow(), rig.session.statusWindow);
}

// A key pressed while the range read retries is not the instrument's
// fault: the "Getting Range Info" window says so, and the monitor does not
// open.
TEST(MonitorsTest, AKeyDuringTheRangeReadSaysSoAndBlamesNoInstrument) {
  testing::ScriptedInstrument instrument(
      [](const std::vector<uint8_t>&) { return std::vector<uint8_t>{}; });
  ScreenRig rig(instrument.Responder());
  int heard = 0;
  instrument.SetAnswer([&](const std::vector<uint8_t>&) {
    if (++heard == 1) rig.keys.PressAfterMs(100, ui::KeyForChar('q'));
    return std::vector<uint8_t>{};
  });
  rig.session.instrumentSelected = 1;
  rig.keys.Answer(" ");
  rig.Run(ReadPrimaryVariable);
  EXPECT_EQ(rig.keys.KeysLeft(), 0u);
  EXPECT_EQ(heard, 1);
  const ui::Screen* s = rig.LastShowing("a key was pressed.");
  ASSERT_NE(s, nullptr);
  // The window of rows 10-15, 41 columns centred across the screen: its
  // text in columns 21-58.
  EXPECT_EQ(testing::Lines(*s, 11, 21, 14, 58),
            (std::vector<std::string>{"        Range Info not read:", "         a key was pressed.",
                                      "       Hit any key to resume."}));
  EXPECT_EQ(rig.LastShowing("HART CMD"), nullptr);
  EXPECT_EQ(rig.LastShowing("<<  Primary Variable  >>"), nullptr);
  EXPECT_EQ(rig.ui.ActiveWindow(), rig.session.statusWindow);
}

// Command 15 data: range units 12, upper range 100, lower range 0.
std::vector<uint8_t> RangeData() {
  std::vector<uint8_t> data(17, 0);
  data[2] = 12;
  FloatToWire(100.0f, data.data() + 3);
  FloatToWire(0.0f, data.data() + 7);
  return data;
}

// Command 3 data: 12 mA, then the primary variable 50 kPA, padded with
// zeros to `count` bytes.
std::vector<uint8_t> VariablesData(size_t count) {
  std::vector<uint8_t> data(count, 0);
  FloatToWire(12.0f, data.data());
  data[4] = 12;
  FloatToWire(50.0f, data.data() + 5);
  return data;
}

// An instrument whose command 3 replies carry a warning, an error or a
// communication error with the variables all the same, or a data count no
// monitor takes: the code is explained on every pass; a warning's values
// are still drawn (after a second); an error's, a communication error's
// and a wrong count's are not, whatever data came.
TEST(MonitorsTest, EachPassExplainsItsReplyAndDrawsOnlyWhatItCanRead) {
  struct Row {
    const char* name;
    void (*action)(MasterContext&);
    uint8_t code;
    size_t count;
    const char* explained;
    bool drawn;
  };
  const char* const kNotValid = "a warning or error that is not";
  const char* const kCommunication = "Communication Error on HART CMD";
  const Row rows[] = {
      {"primary, update failure warning", ReadPrimaryVariable, 8, 9, "of Update Failure", true},
      {"process, update failure warning", ReadProcessVariables, 8, 9, "of Update Failure", true},
      {"primary, warning 14", ReadPrimaryVariable, 14, 9, kNotValid, true},
      {"primary, undefined warning 24", ReadPrimaryVariable, 24, 9, "Undefined Warning", true},
      {"primary, undefined warning 27", ReadPrimaryVariable, 27, 9, "Undefined Warning", true},
      {"primary, warning 30", ReadPrimaryVariable, 30, 14, kNotValid, true},
      {"primary, undefined warning 96", ReadPrimaryVariable, 96, 9, "Undefined Warning", true},
      {"primary, undefined warning 111", ReadPrimaryVariable, 111, 24, "Undefined Warning", true},
      {"primary, warning 127", ReadPrimaryVariable, 127, 9, kNotValid, true},
      {"primary, access restricted", ReadPrimaryVariable, 16, 9, "'Access Restricted' Error",
       false},
      {"primary, busy", ReadPrimaryVariable, 32, 9, "it is Busy on HART CMD", false},
      {"process, busy", ReadProcessVariables, 32, 24, "it is Busy on HART CMD", false},
      {"primary, not implemented", ReadPrimaryVariable, 64, 9, "'Command Not Implemented'", false},
      {"primary, communication error 130", ReadPrimaryVariable, 130, 9, kCommunication, false},
      {"process, communication error 130", ReadProcessVariables, 130, 9, kCommunication, false},
      {"primary, communication error 0x90", ReadPrimaryVariable, 0x90, 9, kCommunication, false},
      {"primary, communication error 0xC0", ReadPrimaryVariable, 0xC0, 24, kCommunication, false},
      {"primary, 10 data bytes", ReadPrimaryVariable, 0, 10, "is incorrect for HART CMD", false},
      {"process, 10 data bytes", ReadProcessVariables, 0, 10, "is incorrect for HART CMD", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing::ScriptedInstrument instrument(
        [](const std::vector<uint8_t>&) { return std::vector<uint8_t>{}; });
    ScreenRig rig(instrument.Responder());
    int command3Heard = 0;
    instrument.SetAnswer([&](const std::vector<uint8_t>& frame) {
      if (frame[6] == 15) return testing::GoodReply(frame, 0, 0, RangeData());
      // q comes 1.2 s after the first command 3 request, during the
      // second's wait or the next exchange.
      if (++command3Heard == 1) rig.keys.PressAfterMs(1200, ui::KeyForChar('q'));
      return testing::GoodReply(frame, row.code, 0, VariablesData(row.count));
    });
    rig.session.instrumentSelected = 1;
    rig.keys.Answer("   ");
    rig.Run(row.action);
    EXPECT_EQ(rig.ui.ActiveWindow(), rig.session.statusWindow);
    EXPECT_GE(rig.Appearances(row.explained), 1);

    const auto* explained = rig.recorder.FirstWhereFrom(
        0, [&row](const ui::Screen& s) { return ShowsText(s, row.explained); });
    ASSERT_NE(explained, nullptr);
    const auto* drawn = rig.recorder.FirstWhereFrom(
        explained->atUs, [](const ui::Screen& s) { return Trimmed(s, 9, 53, 12) == "kPA"; });
    if (!row.drawn) {
      EXPECT_EQ(drawn, nullptr);
      continue;
    }
    ASSERT_NE(drawn, nullptr);
    EXPECT_EQ(drawn->screen.Text(9, 40, 13), "      50     ");
    // A second after the explanation closed, then the rows.
    EXPECT_GE(drawn->atUs - explained->atUs, 1'000'000u);
    EXPECT_LT(drawn->atUs - explained->atUs, 1'100'000u);
  }
}

// The range window, and the hint, centred across the screen.
TEST(MonitorsTest, TheRangeWindowAndTheHintStandCentred) {
  ScreenRig rig({Still()});
  rig.Select(0);
  rig.keys.PressAfterMs(3000, ui::KeyForChar('q'));
  rig.Run(ReadPrimaryVariable);
  // 41 columns wide from column 19: rows 10-15, white on blue.
  const ui::Screen* range = rig.LastShowing("Getting Range Info ...");
  ASSERT_NE(range, nullptr);
  EXPECT_EQ(range->Text(10, 19, 1), "\u2553");
  EXPECT_EQ(range->Text(15, 59, 1), "\u255c");
  EXPECT_TRUE(testing::AttrRun(*range, 10, 19, 41, 0x1F));
  EXPECT_EQ(Trimmed(*range, 11, 20, 39), "");
  EXPECT_EQ(Trimmed(*range, 12, 20, 39), "        Getting Range Info ...");
  // Rows 1-3, the same columns, white on black.
  const ui::Screen* s = LastFullPass(rig, 10);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Text(1, 19, 1), "\u2553");
  EXPECT_EQ(s->Text(3, 59, 1), "\u255c");
  EXPECT_TRUE(testing::AttrRun(*s, 2, 19, 41, 0x0F));
  EXPECT_EQ(Trimmed(*s, 2, 20, 39), "      Hit 'q' key to exit function");
  // The frame: rows 5-16, columns 10-67, its title on the top border.
  EXPECT_EQ(s->Text(5, 10, 1), "\u2553");
  EXPECT_EQ(s->Text(16, 67, 1), "\u255c");
  EXPECT_TRUE(testing::AttrRun(*s, 16, 10, 58, 0x1F));
}

// The range of "Read Primary Variable" is read only from a command 15
// reply that may carry it: a warning is explained and the monitor opens
// with the range; an error's or a communication error's 17 bytes are no
// range, so it is explained and the function ends there.
TEST(MonitorsTest, TheRangeComesOnlyFromAReplyThatMayCarryIt) {
  struct Row {
    uint8_t code;
    const char* explained;
    bool opened;
  };
  const Row rows[] = {
      {100, "Undefined Warning", true},
      {32, "it is Busy on HART CMD", false},
      {64, "'Command Not Implemented'", false},
      {0x82, "Communication Error on HART CMD", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(int{row.code});
    testing::ScriptedInstrument instrument([&row](const std::vector<uint8_t>& frame) {
      if (frame[6] == 15) return testing::GoodReply(frame, row.code, 0, RangeData());
      return testing::GoodReply(frame, 0, 0, VariablesData(9));
    });
    ScreenRig rig(instrument.Responder());
    rig.session.instrumentSelected = 1;
    rig.keys.Answer(" ");
    if (row.opened) rig.keys.PressAfterMs(3000, ui::KeyForChar('q'));
    rig.Run(ReadPrimaryVariable);
    EXPECT_EQ(rig.Appearances(row.explained), 1);
    const ui::Screen* s = LastFullPass(rig, 10);
    if (!row.opened) {
      EXPECT_EQ(rig.LastShowing("<<  Primary Variable  >>"), nullptr);
      EXPECT_EQ(instrument.FramesHeard(), 1);
      continue;
    }
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(Trimmed(*s, 14, 11, 56), "    LOWER RANGE:        0     UPPER RANGE:      100");
    EXPECT_EQ(ValueRows(*s, 2),
              (std::vector<std::string>{"      50     |kPA", "      12     |mA"}));
  }
}

TEST(MonitorsTest, ARangeReplyOfALaterRevisionIsRead) {
  for (uint8_t revision : {5, 6, 7}) {
    SCOPED_TRACE(int{revision});
    ScreenRig rig({Still(4, revision)});
    rig.Select(0);
    rig.keys.PressAfterMs(3000, ui::KeyForChar('q'));
    rig.Run(ReadPrimaryVariable);
    EXPECT_EQ(rig.LastShowing("HART CMD"), nullptr);
    const ui::Screen* s = LastFullPass(rig, 10);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(Trimmed(*s, 14, 11, 56), "    LOWER RANGE:        0     UPPER RANGE:      100");
  }
}

}  // namespace
}  // namespace hart
