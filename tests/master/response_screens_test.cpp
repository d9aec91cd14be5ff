/*
 * Checks the pop-up screens that explain a response code or a failed command to the user. Tables
 * pair a command and a code with the text expected; for each row a fresh rig gets the code in its
 * session and a key in its queue, the report function runs, and the recorded screen is compared.
 * One table covers the wording, the other the exact row of each line. Code and key have to be in
 * place before the call, because the report function draws, waits for the key and closes its
 * window before it returns.
 */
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
  // Lines cuts trailing blanks and leaves blank rows out but keeps leading blanks, so the
  // indentation of a message is compared while its vertical position is not.
  return Lines(rig.LastShown(), 3, 16, 14, 64);
}

struct Case {
  uint8_t command;
  uint8_t code;
  // The non-blank rows from top to bottom, with their leading blanks.
  std::vector<std::string> lines;
};

TEST(ResponseScreensTest, EachClassAndEachCommandSpecificScreen) {
  const std::string key = "    Hit any key to resume.";
  const std::string reporting = "   Field Instrument reporting";
  const std::string reports = "   Field Instrument reports";
  auto status = [](const char* hex) { return std::string("    Status1 Byte = ") + hex + " (hex)"; };
  // The five-line layout shared by most errors. Both numbers are passed as the hex text the screen
  // shows, without a prefix or padding: command 35 is "23" and code 16 is "10".
  auto plain = [&](const char* classLine, const char* command, const char* code) {
    return std::vector<std::string>{reporting, classLine,
                                    std::string("       ") + command + " (hex)", status(code), key};
  };
  // The screen for a code that has no meaning for the command. It differs from the plain layout in
  // small ways that the comparison would catch: the first line is indented by four instead of
  // three, and the status line has two blanks where the others have an equals sign.
  auto unexpected = [&](const char* command, const char* code) {
    return std::vector<std::string>{"    Field Instrument reporting",
                                    "    a warning or error that is not",
                                    "    valid for HART CMD",
                                    std::string("    ") + command + " (hex)",
                                    std::string("    Status1 Byte  ") + code + " (hex)",
                                    key};
  };
  // The same code can lead to different screens, so the command matters as much as the code. Code
  // 8 is an update failure for command 3, the nearest possible value for command 34 and unexpected
  // for command 35. Code 0 reports no error by itself, and its screen blames the byte count and
  // has no status line.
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
    // to_string promotes the uint8_t to int, so the trace shows 35 and not the character with that
    // code.
    SCOPED_TRACE("command " + std::to_string(c.command) + ", code " + std::to_string(c.code));
    // Naming the vector type selects the constructor that takes a loop. The loop stays empty
    // because the screens need no instrument, just the session.
    ScreenRig rig(std::vector<sim::InstrumentConfig>{});
    // ReportResponseCode is given the command alone; the code reaches it through the session in
    // the context.
    rig.session.responseCode = c.code;
    rig.keys.Answer(" ");
    ReportResponseCode(rig.context, c.command);
    // LastShown is the screen recorded at the wait for a key, so the window can still be read here
    // although it has been closed since.
    EXPECT_EQ(ScreenLines(rig), c.lines);
    // One key ends it, and the screen is as it was.
    EXPECT_EQ(rig.keys.KeysLeft(), 0u);
    // The status window being active again shows that the pop-up closed itself.
    EXPECT_EQ(rig.ui.ActiveWindow(), rig.session.statusWindow);
  }
}

// Every row of the window's text area (rows 3-14, columns 16-64), blank
// ones included: where the leading "\n"s of each line put it.
std::vector<std::string> EveryRow(const ScreenRig& rig) {
  // Unlike ScreenLines this keeps blank rows, so a line that is one row too low fails. Entry i is
  // screen row 3 + i, twelve entries in all, and 49 is the width of columns 16 to 64.
  std::vector<std::string> rows;
  for (int row = 3; row <= 14; ++row)
    rows.push_back(testing::Trimmed(rig.LastShown(), row, 16, 49));
  return rows;
}

// Compares all twelve rows for one example of each layout. Each text starts on row 5, after two
// blank rows, and the row of the key prompt depends on the lines before it: for command 37 the
// four warning lines take rows 5 to 8, the status row 10 and the prompt row 12.
TEST(ResponseScreensTest, EveryLineStandsOnItsRow) {
  struct Rows {
    const char* name;
    uint8_t command;
    uint8_t code;
    bool failure;  // the command-failure screen rather than the code's
    std::vector<std::string> rows;
  };
  const Rows cases[] = {
      {"command failure",
       35,
       0,
       true,
       {"", "", "    Error -- HART CMD 35", "", "    failed.  Field Instrument",
        "    transmission corrupt or missing.", "", "    Hit any key to resume.", "", "", "", ""}},
      {"communication error",
       13,
       0x80,
       false,
       {"", "", "    Field Instrument reporting", "   Communication Error on HART CMD", "",
        "       d (hex)", "", "    Status1 Byte = 80 (hex)", "", "    Hit any key to resume.", "",
        ""}},
      {"byte count",
       18,
       0,
       false,
       {"", "", "   Received Byte Count", "    is incorrect for HART CMD", "       12 (hex)", "",
        "    Hit any key to resume.", "", "", "", "", ""}},
      {"undefined warning",
       3,
       100,
       false,
       {"", "", "   Field Instrument reporting", "   Undefined Warning on HART CMD", "     3 (hex)",
        "", "   Status 1 Byte = 64 (hex)", "", "   Hit any key to resume.", "", "", ""}},
      {"warning of command 37",
       37,
       14,
       false,
       {"", "", "   Field Instrument warning", "    of New Lower Range Value",
        "    Pushed Upper Range Value", "    Over Sensor Limit", "", "    Status1 Byte = e (hex)",
        "", "    Hit any key to resume.", "", ""}},
      {"error of command 35",
       35,
       13,
       false,
       {"", "", "   Field Instrument reports", "    Error 13 --",
        "    Upper and Lower Range Values", "    Out of Limits", "", "    Status1 Byte = d (hex)",
        "", "    Hit any key to resume.", "", ""}},
      {"unexpected code",
       35,
       8,
       false,
       {"", "", "    Field Instrument reporting", "    a warning or error that is not",
        "    valid for HART CMD", "    23 (hex)", "", "    Status1 Byte  8 (hex)", "",
        "    Hit any key to resume.", "", ""}},
  };
  for (const Rows& c : cases) {
    SCOPED_TRACE(c.name);
    ScreenRig rig(std::vector<sim::InstrumentConfig>{});
    rig.session.responseCode = c.code;
    rig.keys.Answer(" ");
    if (c.failure) {
      // This screen explains an exchange without a usable reply, so the response code set above
      // plays no part in its text.
      ReportCommandFailure(rig.context, c.command);
    } else {
      ReportResponseCode(rig.context, c.command);
    }
    EXPECT_EQ(EveryRow(rig), c.rows);
    // Double sides, single top and bottom, white on red throughout.
    EXPECT_EQ(rig.LastShown().Text(2, 15, 1), "\u2553");
    // The corners checked are the top left at row 2, column 15, and the bottom right at row 15,
    // column 65. The border therefore lies one cell outside the text area, and each full row is 51
    // cells wide.
    EXPECT_EQ(rig.LastShown().Text(15, 65, 1), "\u255c");
    for (int row = 2; row <= 15; ++row)
      EXPECT_TRUE(testing::AttrRun(rig.LastShown(), row, 15, 51, 0x4F));
  }
}

// The failure screen prints command 35 as 35, where the response code screens print the same
// command as 23 in hex.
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

}  // namespace
}  // namespace hart
