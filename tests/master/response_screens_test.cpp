#include "master/response_screens.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/status_codes.h"
#include "tests/master/screen_rig.h"

namespace hart {
namespace {

using testing::Lines;
using testing::ScreenRig;

// What the white-on-red window shows, as lines (its text area is rows 3-14,
// columns 16-64).
std::vector<std::string> ScreenLines(const ScreenRig& rig) {
  return Lines(rig.LastShown(), 3, 16, 14, 64);
}

struct Case {
  uint8_t command;
  uint8_t code;
  std::vector<std::string> lines;
};

TEST(ResponseScreensTest, EachClassAndEachCommandSpecificScreen) {
  const std::string key = "    Hit any key to resume.";
  const std::string reporting = "   Field Instrument reporting";
  const std::string reports = "   Field Instrument reports";
  auto status = [](const char* hex) { return std::string("    Status1 Byte = ") + hex + " (hex)"; };
  auto plain = [&](const char* classLine, const char* command, const char* code) {
    return std::vector<std::string>{reporting, classLine,
                                    std::string("       ") + command + " (hex)", status(code), key};
  };
  auto unexpected = [&](const char* command, const char* code) {
    return std::vector<std::string>{"    Field Instrument reporting",
                                    "    a warning or error that is not",
                                    "    valid for HART CMD",
                                    std::string("    ") + command + " (hex)",
                                    std::string("    Status1 Byte  ") + code + " (hex)",
                                    key};
  };
  const Case cases[] = {
      {13,
       0x80,
       {"    Field Instrument reporting", "   Communication Error on HART CMD", "       d (hex)",
        status("80"), key}},
      {18,
       0x00,
       {"   Received Byte Count", "    is incorrect for HART CMD", "       12 (hex)", key}},
      {3, 1, plain("    Undefined Error on HART CMD", "3", "1")},
      {3, 2, plain("    'Invalid Selection' Error on HART CMD", "3", "2")},
      {3, 3, plain("    'Parameter Too Large' Error on HART CMD", "3", "3")},
      {3, 4, plain("    'Parameter Too Small' Error on HART CMD", "3", "4")},
      {3, 5, plain("    'Too Few Bytes Received' Error on HART CMD", "3", "5")},
      {35, 7, plain("    it is Write Protected on HART CMD", "23", "7")},
      {3, 16, plain("    'Access Restricted' Error on HART CMD", "3", "10")},
      {3, 40, plain("    Undefined Error on HART CMD", "3", "28")},
      // The undefined warning is indented by three.
      {3,
       100,
       {reporting, "   Undefined Warning on HART CMD", "     3 (hex)",
        "   Status 1 Byte = 64 (hex)", "   Hit any key to resume."}},
      {47, 32, plain("    it is Busy on HART CMD", "2f", "20")},
      {1, 64, plain("    'Command Not Implemented' on HART CMD", "1", "40")},
      {35, 28, plain("    'Invalid Range Units Code' Error on HART CMD", "23", "1c")},
      // The longest class line fills the window's 49 columns exactly.
      {3, 6, plain("    'Xmitter Specific Command Error' on HART CMD", "3", "6")},
      {3, 8, {"   Field Instrument warning", "    of Update Failure", status("8"), key}},
      {34,
       8,
       {"   Field Instrument warning of", "    Set to Nearest Possible Value", status("8"), key}},
      {35, 8, unexpected("23", "8")},
      {36, 14, {"   Field Instrument warning", "    of Span Too Small", status("e"), key}},
      {37,
       14,
       {"   Field Instrument warning", "    of New Lower Range Value",
        "    Pushed Upper Range Value", "    Over Sensor Limit", status("e"), key}},
      {35, 9, {reports, "    Error 9 --", "    Lower Range Value Too High", status("9"), key}},
      {35,
       13,
       {reports, "    Error 13 --", "    Upper and Lower Range Values", "    Out of Limits",
        status("d"), key}},
      {37, 10, {reports, "    Error 10 --", "    Applied Process Too Low", status("a"), key}},
      {40, 11, {reports, "    Error 11 --", "    It is in Multidrop Mode", status("b"), key}},
      {46, 9, {reports, "    Error 9 --", "    Not in Proper Current Mode", status("9"), key}},
      {40, 9, unexpected("28", "9")},
      {3, 120, unexpected("3", "78")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("command " + std::to_string(c.command) + ", code " + std::to_string(c.code));
    ScreenRig rig(std::vector<sim::InstrumentConfig>{});
    rig.session.responseCode = c.code;
    rig.keys.Answer(" ");
    ReportResponseCode(rig.context, c.command);
    EXPECT_EQ(ScreenLines(rig), c.lines);
    // One key ends it, and the screen is as it was.
    EXPECT_EQ(rig.keys.KeysLeft(), 0u);
    EXPECT_EQ(rig.ui.ActiveWindow(), rig.session.statusWindow);
  }
}

TEST(ResponseScreensTest, CommandFailureShowsTheCommandInDecimal) {
  ScreenRig rig(std::vector<sim::InstrumentConfig>{});
  rig.keys.Answer(" ");
  ReportCommandFailure(rig.context, 35);
  EXPECT_EQ(ScreenLines(rig),
            (std::vector<std::string>{"    Error -- HART CMD 35", "    failed.  Field Instrument",
                                      "    transmission corrupt or missing.",
                                      "    Hit any key to resume."}));
  EXPECT_TRUE(testing::AttrRun(rig.LastShown(), 2, 15, 51, 0x4F));
}

// The classes that report warnings are those the instruments treat as
// warnings (their commands are carried out and their replies carry data).
TEST(ResponseScreensTest, WarningClassesAgreeWithTheWarningCodes) {
  for (int code = 0; code < 128; ++code) {
    const ResponseClass c = ResponseClassTable[static_cast<size_t>(code)];
    const bool warningClass =
        c == ResponseClass::kWarningByCommand || c == ResponseClass::kUndefinedWarning;
    EXPECT_EQ(warningClass, IsWarningCode(static_cast<uint8_t>(code))) << code;
  }
}

}  // namespace
}  // namespace hart
