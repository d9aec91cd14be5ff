#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/encoding.h"
#include "core/status_codes.h"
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

sim::InstrumentConfig Pressure() {
  sim::InstrumentConfig k = sim::DefaultLoop().front();
  k.pvAmplitude = 0;
  k.softwareRevision = 3;
  k.hardwareRevision = 2;
  return k;
}

// Label and value on each row of the property screen, from screen row 2 on.
std::vector<std::string> PropertyRows(const ui::Screen& s) {
  std::vector<std::string> rows;
  for (int row = 2; row <= 18; ++row) {
    rows.push_back(Trimmed(s, row, 5, 36) + " |" + Trimmed(s, row, 41, 35));
  }
  return rows;
}

const char* kSeparator = "  ---------------------------------- |---------------------------------";

TEST(CharacteristicsTest, ShowsEveryPropertyFromTheInstrumentsOwnValues) {
  ScreenRig rig({Pressure()});
  rig.Select(0);
  rig.keys.Answer("  ");  // the condition window, the property screen
  rig.Run(ShowCharacteristics);
  EXPECT_EQ(rig.keys.KeysLeft(), 0u);
  EXPECT_EQ(rig.CommandsHeard(0), (std::vector<uint8_t>{13, 12, 16}));

  const ui::Screen* s = rig.LastShowing("<< Field Instrument Property >>");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(Trimmed(*s, 1, 5, 36), "  << Field Instrument Property >>");
  const std::vector<std::string> expected = {
      kSeparator,
      " Manufacturer | Rosemount",
      " Manufacturer's Device Type Code | 5",
      " Final Assembly Number | 70000",
      kSeparator,
      " Tag | PT-101",
      " Descriptor | INLET PRESSURE",
      " Date | March 7, 1995",
      " Message | SIMULATED PRESSURE TRANSMITTER",
      kSeparator,
      " Software Revision Level | 3",
      " Hardware Revision Level | 2",
      " Long Address (Hex) | 26  5  1  2  3",
      " Polling (short) Address (Hex) | 0",
      " Number of Preambles Required | 5",
      kSeparator,
      " Device Flags Byte (Hex) | 0",
  };
  EXPECT_EQ(PropertyRows(*s), expected);
  EXPECT_TRUE(testing::AttrRun(*s, 3, 5, 36, 0x4F));
  EXPECT_TRUE(testing::AttrRun(*s, 3, 41, 35, 0x1A));
  // "Hit any key to resume" at row 23, column 30 counted from 1, in the
  // colours of the two windows it lies over.
  EXPECT_EQ(s->Text(22, 29, 21), "Hit any key to resume");
  EXPECT_TRUE(testing::AttrRun(*s, 22, 29, 12, 0x4F));
  EXPECT_TRUE(testing::AttrRun(*s, 22, 41, 9, 0x1A));

  // The condition came from the last read's device status: all well.
  const ui::Screen* condition = rig.LastShowing("<<  Field Instrument Condition  >>");
  ASSERT_NE(condition, nullptr);
  EXPECT_EQ(Lines(*condition, 2, 14, 14, 66),
            (std::vector<std::string>{"    Field Instrument Reports it is OK.",
                                      "                Hit any key to resume"}));
  EXPECT_EQ(rig.LastShowing("Possible Error in Getting"), nullptr);
  EXPECT_EQ(rig.ui.ActiveWindow(), rig.session.statusWindow);
}

TEST(CharacteristicsTest, ConditionLinesForEachStatusBit) {
  struct Row {
    uint8_t status;
    std::vector<std::string> lines;
  };
  const std::string key = "                Hit any key to resume";
  const Row rows[] = {
      {0x03,
       {"    Field Instrument Reports Non-Primary", "     Variable Out of Limits.",
        "    Field Instrument Reports Primary", "     Variable Out of Limits.", key}},
      {0x10, {key}},
      {0xC8,
       {"    Field Instrument Reports Malfunction.",
        "    Field Instrument Reports Configuration Changed.",
        "    Field Instrument Reports Output Current Fixed.", key}},
      {0x24,
       {"    Field Instrument Reports Cold Start.",
        "    Field Instrument Reports Analog Output Saturated.", key}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(int{row.status});
    // An instrument that answers each read with this device status.
    testing::ScriptedInstrument instrument([&row](const std::vector<uint8_t>& frame) {
      const uint8_t command = frame[6];
      const size_t count = command == 13 ? 21 : command == 12 ? 24 : 3;
      return testing::GoodReply(frame, 0, row.status, std::vector<uint8_t>(count, 0x20));
    });
    ScreenRig rig(instrument.Responder());
    rig.session.instrumentSelected = 1;
    rig.keys.Answer("  ");
    rig.Run(ShowCharacteristics);
    const ui::Screen* condition = rig.LastShowing("<<  Field Instrument Condition  >>");
    ASSERT_NE(condition, nullptr);
    EXPECT_EQ(Lines(*condition, 2, 14, 14, 66), row.lines);
    EXPECT_EQ(rig.session.deviceStatus, row.status);
  }
}

TEST(CharacteristicsTest, AResponseCodeIsExplainedAndAFailedReadIsNotAvailable) {
  // Command 12 answered busy: no data, so its read failed and its code is
  // explained; commands 13 and 16 succeed.
  sim::InstrumentConfig k = Pressure();
  k.busyAnswers = 1;
  k.busyCommand = 12;
  ScreenRig rig({k});
  rig.Select(0);
  rig.loop->At(0).Live().configChanged = true;
  // failure 12, busy 12, condition, possible error, properties
  rig.keys.Answer("     ");
  rig.Run(ShowCharacteristics);
  EXPECT_EQ(rig.keys.KeysLeft(), 0u);
  EXPECT_EQ(rig.Appearances("Error -- HART CMD 12"), 1);
  EXPECT_EQ(rig.Appearances("it is Busy on HART CMD"), 1);
  // The condition is that of command 16, the last read that succeeded.
  EXPECT_TRUE(ShowsText(*rig.LastShowing("<<  Field Instrument Condition  >>"),
                        "Field Instrument Reports Configuration Changed."));
  const ui::Screen* possible = rig.LastShowing("Possible Error in Getting");
  ASSERT_NE(possible, nullptr);
  EXPECT_TRUE(ShowsText(*possible, "Field Instrument Info."));
  const ui::Screen* s = rig.LastShowing("<< Field Instrument Property >>");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(Trimmed(*s, 10, 41, 35), " Not Available");  // message
  EXPECT_EQ(Trimmed(*s, 7, 41, 35), " PT-101");
  EXPECT_EQ(Trimmed(*s, 5, 41, 35), " 70000");
}

// A command 13 reply with all its 21 data bytes: its tag, descriptor and
// date are shown for success and a warning, never for an error or a
// communication error, whose code is explained instead of a failure.
TEST(CharacteristicsTest, NamesOnlyFromAReplyThatMayCarryThem) {
  struct Row {
    uint8_t code;
    const char* explained;  // null: nothing to explain
    const char* tag;
  };
  const Row rows[] = {
      {0, nullptr, " PT-101"},
      {8, "a warning or error that is not", " PT-101"},
      {100, "Undefined Warning", " PT-101"},
      {32, "it is Busy on HART CMD", " Not Available"},
      {16, "'Access Restricted' Error", " Not Available"},
      {0x82, "Communication Error on HART CMD", " Not Available"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(int{row.code});
    testing::ScriptedInstrument instrument([&row](const std::vector<uint8_t>& frame) {
      std::vector<uint8_t> data;
      uint8_t code = 0;
      switch (frame[6]) {
        case 13: {
          data.assign(21, 0);
          PackAscii("PT-101  ", 8, data.data());
          PackAscii("PRESSURE        ", 16, data.data() + 6);
          data[18] = 7, data[19] = 3, data[20] = 95;
          code = row.code;
          break;
        }
        case 12:
          data.assign(24, 0);
          PackAscii("                                ", 32, data.data());
          break;
        case 16:
          data = {0x01, 0x11, 0x70};
          break;
        default:
          return std::vector<uint8_t>{};
      }
      return testing::GoodReply(frame, code, 0, data);
    });
    ScreenRig rig(instrument.Responder());
    rig.session.instrumentSelected = 1;
    rig.keys.Answer(row.explained != nullptr ? "    " : "  ");
    rig.Run(ShowCharacteristics);
    EXPECT_EQ(rig.keys.KeysLeft(), 0u);
    EXPECT_EQ(rig.LastShowing("Error -- HART CMD"), nullptr);
    if (row.explained != nullptr) {
      EXPECT_EQ(rig.Appearances(row.explained), 1);
    }
    const ui::Screen* s = rig.LastShowing("<< Field Instrument Property >>");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(Trimmed(*s, 7, 41, 35), row.tag);
    EXPECT_EQ(Trimmed(*s, 5, 41, 35), " 70000");
  }
}

// The windows before the property screen, where they stand and what each
// row of them holds.
TEST(CharacteristicsTest, TheReadingConditionAndErrorWindowsAndTheirRows) {
  sim::InstrumentConfig k = Pressure();
  k.busyAnswers = 1;
  k.busyCommand = 12;
  ScreenRig rig({k});
  rig.Select(0);
  rig.keys.Answer("     ");
  rig.Run(ShowCharacteristics);
  auto rows = [](const ui::Screen& s, int top, int left, int bottom, int width) {
    std::vector<std::string> out;
    for (int row = top; row <= bottom; ++row) out.push_back(Trimmed(s, row, left, width));
    return out;
  };

  // Rows 5-13, columns 18-62, single top and bottom, double sides, white on blue.
  const ui::Screen* reading = rig.LastShowing("Getting Field Instrument Information...");
  ASSERT_NE(reading, nullptr);
  EXPECT_EQ(reading->Text(5, 18, 1), "\u2553");
  EXPECT_EQ(reading->Text(13, 62, 1), "\u255c");
  EXPECT_TRUE(testing::AttrRun(*reading, 5, 18, 45, 0x1F));
  EXPECT_TRUE(testing::AttrRun(*reading, 13, 18, 45, 0x1F));
  EXPECT_EQ(rows(*reading, 6, 19, 12, 43),
            (std::vector<std::string>{"", "", "  Getting Field Instrument Information...", "", "",
                                      "", ""}));

  // Rows 1-15, columns 13-67, white on red, its title yellow on red.
  const ui::Screen* condition = rig.LastShowing("<<  Field Instrument Condition  >>");
  ASSERT_NE(condition, nullptr);
  EXPECT_EQ(condition->Text(1, 13, 1), "\u2553");
  EXPECT_EQ(condition->Text(15, 67, 1), "\u255c");
  const int title = testing::ColumnOf(*condition, 1, "<<  Field Instrument Condition  >>");
  EXPECT_TRUE(testing::AttrRun(*condition, 1, title, 34, 0x4E));
  EXPECT_TRUE(testing::AttrRun(*condition, 15, 13, 55, 0x4F));
  EXPECT_EQ(rows(*condition, 2, 14, 8, 53),
            (std::vector<std::string>{"", "", "    Field Instrument Reports it is OK.", "", "",
                                      "                Hit any key to resume", ""}));

  // Rows 5-10, columns 20-60, no border, white on red, every line centred.
  const ui::Screen* possible = rig.LastShowing("Possible Error in Getting");
  ASSERT_NE(possible, nullptr);
  EXPECT_EQ(rows(*possible, 5, 20, 10, 41),
            (std::vector<std::string>{"", "", "        Possible Error in Getting",
                                      "         Field Instrument Info.", "",
                                      "         Hit any key to resume."}));
  for (int row = 5; row <= 10; ++row) EXPECT_TRUE(testing::AttrRun(*possible, row, 20, 41, 0x4F));
}

TEST(CharacteristicsTest, NothingAnswersTheStoredIdentityStaysAndNoConditionShows) {
  ScreenRig rig({Pressure()});
  rig.Select(0);
  sim::ReplyFault silent;
  silent.silence = true;
  rig.line->AddReplyFault(silent);
  rig.keys.Answer("    ");  // three failures, the property screen
  rig.Run(ShowCharacteristics);
  EXPECT_EQ(rig.keys.KeysLeft(), 0u);
  EXPECT_EQ(rig.LastShowing("<<  Field Instrument Condition  >>"), nullptr);
  EXPECT_EQ(rig.LastShowing("Possible Error in Getting"), nullptr);
  const ui::Screen* s = rig.LastShowing("<< Field Instrument Property >>");
  ASSERT_NE(s, nullptr);
  for (int row : {5, 7, 8, 9, 10}) EXPECT_EQ(Trimmed(*s, row, 41, 35), " Not Available") << row;
  EXPECT_EQ(Trimmed(*s, 3, 41, 35), " Rosemount");
  EXPECT_EQ(Trimmed(*s, 14, 41, 35), " 26  5  1  2  3");
}

// A key pressed while a read retries stops it, and the screen: the
// reading window says so; no failure is blamed on the instrument and no
// field is shown as "Not Available" for it.
TEST(CharacteristicsTest, AKeyDuringAReadSaysSoAndBlamesNoInstrument) {
  const struct {
    uint8_t stoppedCommand;
    std::vector<uint8_t> heard;
  } rows[] = {{13, {13}}, {12, {13, 12}}, {16, {13, 12, 16}}};
  for (const auto& row : rows) {
    SCOPED_TRACE(int{row.stoppedCommand});
    testing::ScriptedInstrument instrument(
        [](const std::vector<uint8_t>&) { return std::vector<uint8_t>{}; });
    ScreenRig rig(instrument.Responder());
    std::vector<uint8_t> heard;
    instrument.SetAnswer([&](const std::vector<uint8_t>& frame) {
      const uint8_t command = frame[6];
      heard.push_back(command);
      if (command == row.stoppedCommand) {
        // No answer, and a key during the wait for one.
        rig.keys.PressAfterMs(100, ui::KeyForChar('x'));
        return std::vector<uint8_t>{};
      }
      const size_t count = command == 13 ? 21 : command == 12 ? 24 : 3;
      return testing::GoodReply(frame, 0, 0, std::vector<uint8_t>(count, 0));
    });
    rig.session.instrumentSelected = 1;
    rig.keys.Answer(" ");  // the message's own key
    rig.Run(ShowCharacteristics);
    EXPECT_EQ(rig.keys.KeysLeft(), 0u);
    EXPECT_EQ(heard, row.heard);  // one attempt, and nothing read after it

    const ui::Screen* s = rig.LastShowing("a key was pressed.");
    ASSERT_NE(s, nullptr);
    // The reading window (rows 5-13, columns 18-62), white on blue.
    EXPECT_EQ(
        Lines(*s, 6, 19, 12, 61),
        (std::vector<std::string>{"       Field Instrument Information",
                                  "                 not read:", "            a key was pressed.",
                                  "          Hit any key to resume."}));
    EXPECT_TRUE(testing::AttrRun(*s, 9, 19, 43, 0x1F));
    EXPECT_EQ(rig.LastShowing("HART CMD"), nullptr);
    EXPECT_EQ(rig.LastShowing("Not Available"), nullptr);
    EXPECT_EQ(rig.LastShowing("<<  Field Instrument Condition  >>"), nullptr);
    EXPECT_EQ(rig.LastShowing("<< Field Instrument Property >>"), nullptr);
    EXPECT_EQ(rig.ui.ActiveWindow(), rig.session.statusWindow);
  }
}

TEST(CharacteristicsTest, DatesAndNamesWithoutAMeaning) {
  struct Row {
    uint8_t month;
    uint8_t manufacturer;
    const char* date;
    const char* name;
  };
  const Row rows[] = {{0, 99, " Undefined", " Undefined"},
                      {13, 100, " Undefined", " Oval"},
                      {12, 38, " December 31, 2155", " Rosemount"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.date);
    sim::InstrumentConfig k = Pressure();
    k.manufacturerId = row.manufacturer;
    k.date = DeviceDate{31, row.month, 255};
    ScreenRig rig({k});
    rig.Select(0);
    rig.keys.Answer("  ");
    rig.Run(ShowCharacteristics);
    const ui::Screen* s = rig.LastShowing("<< Field Instrument Property >>");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(Trimmed(*s, 9, 41, 35), row.date);
    EXPECT_EQ(Trimmed(*s, 3, 41, 35), row.name);
  }
}

TEST(CharacteristicsTest, WorksOnInstrumentsOfEachRevision) {
  // Revisions 6 and 7 carry the physical signalling code in the low three
  // bits of the hardware revision byte, which is shown whole.
  const struct {
    uint8_t revision;
    const char* hardware;
  } rows[] = {{5, " 2"}, {6, " 16"}, {7, " 16"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(int{row.revision});
    sim::InstrumentConfig k = Pressure();
    k.universalRevision = row.revision;
    ScreenRig rig({k});
    rig.keys.Answer("0\n  ");  // the search's choice, the condition, the properties
    rig.Run(ShowCharacteristics);
    EXPECT_EQ(rig.keys.KeysLeft(), 0u);
    EXPECT_EQ(rig.LastShowing("HART CMD"), nullptr);
    const ui::Screen* s = rig.LastShowing("<< Field Instrument Property >>");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(Trimmed(*s, 7, 41, 35), " PT-101");
    EXPECT_EQ(Trimmed(*s, 13, 41, 35), row.hardware);
    EXPECT_EQ(Trimmed(*s, 14, 41, 35), " 26  5  1  2  3");
  }
}

}  // namespace
}  // namespace hart
