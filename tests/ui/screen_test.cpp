/*
 * Checks the character tables, the screen's text read-back and the key codes directly, with no
 * window or scripted keyboard behind them. Cells hold code page 437 bytes and read back as UTF-8,
 * so a box corner is one cell but three bytes in a string.
 */
#include "ui/screen.h"

#include <gtest/gtest.h>

#include <string>

#include "ui/keys.h"

namespace hart::ui {
namespace {

TEST(Cp437Test, BoxDrawingBlocksAndText) {
  const struct {
    uint8_t ch;
    const char* utf8;
    char ascii;
  } cases[] = {
      {'A', "A", 'A'},  {' ', " ", ' '},  {'~', "~", '~'},  {0xDA, "┌", '+'}, {0xC4, "─", '-'},
      {0xBF, "┐", '+'}, {0xB3, "│", '|'}, {0xC0, "└", '+'}, {0xD9, "┘", '+'}, {0xC9, "╔", '+'},
      {0xCD, "═", '-'}, {0xBB, "╗", '+'}, {0xBA, "║", '|'}, {0xC8, "╚", '+'}, {0xBC, "╝", '+'},
      {0xD6, "╓", '+'}, {0xB7, "╖", '+'}, {0xD3, "╙", '+'}, {0xBD, "╜", '+'}, {0xD5, "╒", '+'},
      {0xB8, "╕", '+'}, {0xD4, "╘", '+'}, {0xBE, "╛", '+'}, {0xDB, "█", '#'}, {0xDC, "▄", '#'},
      {0xDF, "▀", '#'}, {0xB0, "░", '#'}, {0xB2, "▓", '#'}, {0xF8, "°", 'o'}, {0xE6, "µ", 'm'},
      {0x81, "ü", 'u'}, {0xFD, "²", '2'}, {0x00, " ", ' '},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int{c.ch});
    EXPECT_STREQ(Cp437ToUtf8(c.ch), c.utf8);
    EXPECT_EQ(Cp437ToAscii(c.ch), c.ascii);
  }
}

TEST(Cp437Test, EveryCharacterHasAOneCellForm) {
  // The counter is an int because a uint8_t would wrap from 255 to 0 and never reach 256.
  for (int ch = 0; ch < 256; ++ch) {
    SCOPED_TRACE(ch);
    const std::string utf8 = Cp437ToUtf8(static_cast<uint8_t>(ch));
    ASSERT_FALSE(utf8.empty());
    // One code point: a lead byte and only continuation bytes after it.
    for (size_t i = 1; i < utf8.size(); ++i) {
      // A continuation byte has the top bits 10, so masking with 0xC0 leaves 0x80.
      EXPECT_EQ(static_cast<unsigned char>(utf8[i]) & 0xC0, 0x80);
    }
    const char ascii = Cp437ToAscii(static_cast<uint8_t>(ch));
    EXPECT_GE(ascii, 0x20);
    EXPECT_LE(ascii, 0x7E);
  }
}

TEST(ScreenTest, TextReadsBackAsUtf8AndClipsToTheScreen) {
  Screen s;
  s.At(3, 0) = Cell{0xC9, 0x1F};
  s.At(3, 1) = Cell{'O', 0x1F};
  s.At(3, 2) = Cell{'K', 0x1F};
  s.At(3, 79) = Cell{0xBB, 0x1F};
  EXPECT_EQ(s.Text(3, 0, 3), "╔OK");
  // Columns 78 to 87 are asked for, but just 78 and 79 exist; in the next check, -2 to 0 keeps
  // column 0 alone.
  EXPECT_EQ(s.Text(3, 78, 10), " ╗");
  EXPECT_EQ(s.Text(3, -2, 3), "╔");
  EXPECT_EQ(s.Text(25, 0, 3), "");
  EXPECT_EQ(s.RowText(3), "╔OK" + std::string(76, ' ') + "╗");
}

// A key code has the scan code in its high byte and the character in its low one: 'a' and 'A'
// share 0x1E and differ in 0x61 and 0x41.
TEST(KeyForCharTest, UsKeyboardScanCodes) {
  const struct {
    char ch;
    int key;
  } cases[] = {
      {'a', 0x1E61}, {'A', 0x1E41}, {'n', 0x316E},     {'N', 0x314E},     {'q', 0x1071},
      {'y', 0x1579}, {'Y', 0x1559}, {'1', 0x0231},     {'9', 0x0A39},     {'0', 0x0B30},
      {'5', 0x0635}, {' ', 0x3920}, {'s', 0x1F73},     {'.', 0x342E},     {'-', 0x0C2D},
      {'+', 0x0D2B}, {'e', 0x1265}, {'\n', kKeyEnter}, {'\x1b', kKeyEsc}, {'\b', kKeyBackspace},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ch);
    EXPECT_EQ(KeyForChar(c.ch), c.key);
  }
  EXPECT_EQ(KeyChar(KeyForChar('x')), 'x');
  // An arrow key has no character, which reads as 0.
  EXPECT_EQ(KeyChar(kKeyUp), 0);
}

}  // namespace
}  // namespace hart::ui
