/*
 * Runs the picture-driven entry field and the scanf-like line reader on scripted keys, then
 * compares the result code, the stored text and the screen cells. Keys are queued before the call
 * that reads them, because the call runs until Enter, Esc or the end of the script. Keys left over
 * reveal a call that stopped too early, and a call that wants more keys than were scripted throws
 * ScriptExhausted. Expected rows and columns are screen positions that depend on the window opened
 * in SetUp.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/ui/kit_fixture.h"

namespace hart::ui::testing {
namespace {

// A window like the screens' input windows: text area at screen rows 6-13,
// columns 11-68.
class EntryFieldTest : public KitTest {
 protected:
  // A result of 0 or less ends the test here, since the expected positions would mean nothing
  // without this window.
  void SetUp() override { ASSERT_GT(ui.OpenWindow(5, 10, 14, 69, kBorderSingle, 0x1F, 0x1F), 0); }
  void Script(const std::vector<int>& keysPressed) {
    for (int key : keysPressed) keys.Press(key);
  }
};

// Enter, Esc and the arrows are added as key codes with the operator below.
std::vector<int> Keys(const std::string& typed) {
  std::vector<int> out;
  for (char ch : typed) out.push_back(KeyForChar(ch));
  return out;
}

// The language allows no braced list as an operand, so the scripts spell out std::vector<int>{...}
// around single keys.
std::vector<int> operator+(std::vector<int> a, const std::vector<int>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Quoted text is shown but not returned, and its two line breaks move the field from row 6 to row
// 8. Enter is refused at the position after the first !R! and accepted after the second, so 7 and
// Enter give "7".
constexpr const char* kAddressPicture = "'\n\n   Select an Address to Use: '!R!#!R!#";
// Eight positions: of the eleven keys in "a b-c.d9xyz" the first eight are kept and x, y and z are
// refused.
constexpr const char* kTagPicture = "!-U!********";
// Angle brackets list the keys a position takes. The keys 4310 4 3 21990 give 31042199: the first
// 4 is not in the first list, the 3 is not in <12>, and the last 0 finds no position free. The
// commas are skipped in both directions and stay out of the result, so after 120 two backspaces
// remove the 0 and the 2.
constexpr const char* kDatePicture = "!U!!-R!< 0123Ss>!R!#','< 01>#','<12>###";
// The list has small letters, yet a typed N is taken too, and the result is a capital in both
// cases.
constexpr const char* kAcceptPicture = "'     Is this acceptable (y or n)? '!UR!<yn>";
constexpr const char* kCommandPicture = "'\n\n  Enter command number: '!R!#!R!##";

TEST_F(EntryFieldTest, PicturesTakeTheKeysThatFitTheirPositions) {
  // Each script ends with Enter, or Esc; a refused Enter is followed by the
  // keys that finally end the field, which shows it was refused.
  const int enter = kKeyEnter;
  const int esc = kKeyEsc;
  const int bs = kKeyBackspace;
  const struct {
    const char* name;
    const char* picture;
    std::vector<int> keysPressed;
    // 0 when Enter ended the field, -1 when Esc did.
    int expectedResult;
    std::string expectedOut;
    int row;  // screen row of the field, text at column 11 + col
    int col;
    // Includes the bar written after the field. Esc empties the result but leaves the typed
    // characters on the screen.
    std::string expectedShown;
  } cases[] = {
      {"address: Enter refused before the first digit", kAddressPicture,
       std::vector<int>{enter} + Keys("7") + std::vector<int>{enter}, 0, "7", 8, 3,
       "Select an Address to Use: 7 |"},
      {"address: two digits at most", kAddressPicture, Keys("1234") + std::vector<int>{enter}, 0,
       "12", 8, 3, "Select an Address to Use: 12|"},
      {"address: letters refused", kAddressPicture, Keys("x5") + std::vector<int>{enter}, 0, "5", 8,
       3, "Select an Address to Use: 5 |"},
      {"tag: Enter at once gives nothing", kTagPicture, {enter}, 0, "", 6, 0, "        |"},
      {"tag: upper-cased", kTagPicture, Keys("abc") + std::vector<int>{enter}, 0, "ABC", 6, 0,
       "ABC     |"},
      {"tag: blanks and punctuation are printable", kTagPicture,
       Keys("a b-c.d9xyz") + std::vector<int>{enter}, 0, "A B-C.D9", 6, 0, "A B-C.D9|"},
      {"tag: backspace removes the last", kTagPicture,
       Keys("abc") + std::vector<int>{bs, bs} + Keys("z") + std::vector<int>{enter}, 0, "AZ", 6, 0,
       "AZ      |"},
      {"date: typed in full", kDatePicture, Keys("05031995") + std::vector<int>{enter}, 0,
       "05031995", 6, 0, "05,03,1995|"},
      {"date: S, and Enter accepted after it", kDatePicture, Keys("s") + std::vector<int>{enter}, 0,
       "S", 6, 0, "S ,  ,    |"},
      {"date: Enter refused at the first position", kDatePicture,
       std::vector<int>{enter} + Keys(" ") + std::vector<int>{enter}, 0, " ", 6, 0, "  ,  ,    |"},
      {"date: a 4 refused first, a 3 refused in the year", kDatePicture,
       Keys("4310"
            "4"
            "3"
            "21990") +
           std::vector<int>{enter},
       0, "31042199", 6, 0, "31,04,2199|"},
      {"date: backspace steps back over a separator", kDatePicture,
       Keys("120") + std::vector<int>{bs, bs} + Keys("0") + std::vector<int>{enter}, 0, "10", 6, 0,
       "10,  ,    |"},
      {"accept: Enter refused until y or n", kAcceptPicture,
       std::vector<int>{enter} + Keys("xy") + std::vector<int>{enter}, 0, "Y", 6, 0,
       "     Is this acceptable (y or n)? Y|"},
      {"accept: n upper-cased", kAcceptPicture, Keys("N") + std::vector<int>{enter}, 0, "N", 6, 0,
       "     Is this acceptable (y or n)? N|"},
      {"command: Enter refused at the first position", kCommandPicture,
       std::vector<int>{enter} + Keys("4") + std::vector<int>{enter}, 0, "4", 8, 2,
       "Enter command number: 4  |"},
      {"command: up to three digits", kCommandPicture, Keys("2534") + std::vector<int>{enter}, 0,
       "253", 8, 2, "Enter command number: 253|"},
      {"Esc gives -1 and nothing", kCommandPicture, Keys("12") + std::vector<int>{esc}, -1, "", 8,
       2, "Enter command number: 12 |"},
      {"trailing blank of a picture is skipped", "'    New Address (0 - 15): '!R!#!R!# ",
       Keys("9") + std::vector<int>{enter}, 0, "9", 6, 4, "New Address (0 - 15): 9 |"},
      {"message: any printable character, upper-cased", "!U!????",
       Keys("a?b!c") + std::vector<int>{enter}, 0, "A?B!", 6, 0, "A?B!|"},
      {"Esc at once", kTagPicture, {esc}, -1, "", 6, 0, "        |"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case counts its rows from the top of an empty window, so the text and cursor of the
    // previous case must be gone.
    ui.ClearWindow();
    Script(c.keysPressed);
    // Starts non-empty so that Esc, or Enter at once, is seen to clear the caller's string.
    std::string out = "stale";
    EXPECT_EQ(ui.EntryField(out, c.picture), c.expectedResult);
    EXPECT_EQ(out, c.expectedOut);
    EXPECT_EQ(keys.KeysLeft(), 0u);
    // A bar after the field's width marks where the field ends.
    ui.WriteText("|");
    const std::string shown = At(c.row, 11 + c.col, static_cast<int>(c.expectedShown.size()));
    EXPECT_EQ(shown, c.expectedShown);
  }
}

// The cursor starts hidden, so restoring it means hiding it again.
TEST_F(EntryFieldTest, CursorShowsAtThePositionWhileEditingAndIsRestoredAfter) {
  ui.HideCursor();
  keys.Type("05");
  // The delay makes the field wait after taking 05, and the screen shown during that wait is the
  // one examined below.
  keys.PressAfterMs(10, kKeyEnter);
  std::string out;
  ui.WriteText("Date: ");
  EXPECT_EQ(ui.EntryField(out, kDatePicture), 0);
  // The last screen shown while waiting: after "05" and its separator.
  EXPECT_TRUE(keys.Shown().cursorVisible);
  EXPECT_EQ(keys.Shown().cursorRow, 6);
  // Text starts at column 11; "Date: " takes 6 columns and "05," takes 3, which gives column 20.
  EXPECT_EQ(keys.Shown().cursorCol, 11 + 6 + 3);
  EXPECT_FALSE(ui.GetScreen().cursorVisible);
  EXPECT_EQ(out, "05");
}

// The field is left by an exception here, so the cursor must be put back during unwinding as well
// as on a normal return.
TEST_F(EntryFieldTest, AnExhaustedScriptRestoresTheCursor) {
  ui.HideCursor();
  keys.Type("12");
  std::string out;
  EXPECT_THROW(ui.EntryField(out, kTagPicture), ScriptExhausted);
  EXPECT_FALSE(ui.GetScreen().cursorVisible);
}

// Adds nothing to the fixture; it gives the line reader's tests a suite name of their own with the
// same window.
class ScanLineTest : public EntryFieldTest {};

TEST_F(ScanLineTest, ReadsANumberWithPercentE) {
  const struct {
    const char* name;
    std::vector<int> keysPressed;
    // The number of values converted, as with scanf, or -1 for Esc.
    int expectedResult;
    float expectedValue;
  } cases[] = {
      {"a number", Keys("12.5") + std::vector<int>{kKeyEnter}, 1, 12.5f},
      {"exponent and sign", Keys("-2e3") + std::vector<int>{kKeyEnter}, 1, -2000.0f},
      {"backspace edits",
       Keys("19") + std::vector<int>{kKeyBackspace} + Keys("7") + std::vector<int>{kKeyEnter}, 1,
       17.0f},
      {"an empty line converts nothing", {kKeyEnter}, 0, -1.0f},
      {"text converts nothing", Keys("abc") + std::vector<int>{kKeyEnter}, 0, -1.0f},
      {"arrows are not text", std::vector<int>{kKeyUp} + Keys("3") + std::vector<int>{kKeyEnter}, 1,
       3.0f},
      {"Esc", Keys("12") + std::vector<int>{kKeyEsc}, -1, -1.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ui.ClearWindow();
    Script(c.keysPressed);
    // No case types -1, so finding it afterwards proves that nothing was stored.
    float value = -1.0f;
    EXPECT_EQ(ui.ScanLine("%e", &value), c.expectedResult);
    EXPECT_FLOAT_EQ(value, c.expectedValue);
    EXPECT_EQ(keys.KeysLeft(), 0u);
  }
}

TEST_F(ScanLineTest, EchoesAtTheCursorAndStopsAtTheEndOfTheRow) {
  // The dots fill window columns 0 to 49, so typing starts at screen column 61 and ends at 68, the
  // last one inside the border.
  ui.WriteText(std::string(50, '.').c_str());
  keys.Type("abcdefghijkl\n");
  char word[64] = {};
  // A width of 63 leaves room in the array for the terminating zero.
  EXPECT_EQ(ui.ScanLine("%63s", word), 1);
  EXPECT_STREQ(word, "abcdefgh");  // 58 columns: room for 8 after 50
  EXPECT_EQ(At(6, 61, 8), "abcdefgh");
  // The right border, a vertical line in code page 437, must not be overwritten by the refused i
  // to l.
  EXPECT_EQ(Ch(6, 69), 0xB3);
  int a = 0;
  int b = 0;
  ui.WriteText("\n");
  // One typed line feeds two conversions, and the result counts both.
  keys.Type("3 4\n");
  EXPECT_EQ(ui.ScanLine("%d %d", &a, &b), 2);
  EXPECT_EQ(a + b, 7);
}

}  // namespace
}  // namespace hart::ui::testing
