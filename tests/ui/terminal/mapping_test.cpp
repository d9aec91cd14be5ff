// The terminal backend's decisions that need no terminal: key decoding,
// attribute colours, the line-drawing fallback and the UTF-8 decoding of the
// code page 437 glyphs.
#include <curses.h>
#include <gtest/gtest.h>

#include <string>

#include "ui/keys.h"
#include "ui/screen.h"
#include "ui/terminal/backend.h"

namespace hart::ui {
namespace {

// Each table-driven test feeds one decision function fixed inputs and compares the result with a
// value written out by hand, while the loop tests sweep a whole input range for a rule that must
// hold throughout. Keys go from a curses result to a PC key code, attributes to curses colours,
// and code page 437 bytes either to a line glyph or through UTF-8 to a code point. No test
// initialises curses or leaves state for another, so they can run in any order.
TEST(TerminalKeys, CursesResultsBecomePcKeyCodes) {
  struct Case {
    const char* name;
    // Tells a curses KEY_ constant from a typed character. The two number ranges overlap: in
    // ncurses KEY_UP is 259, which is also the code point U+0103, so the value alone cannot
    // decide.
    bool isKeyCode;
    uint32_t value;
    // The high byte is the PC scan code and the low byte the character: 0x1E61 is scan code 0x1E
    // with 'a' (0x61). Keys without a character have a low byte of 0, as in 0x4800, and a plain 0
    // means no key.
    int expected;
  };
  // Several inputs must meet in one code: KEY_ENTER, '\r' and '\n' all give 0x1C0D, and
  // KEY_BACKSPACE, 127 and 8 all give 0x0E08. Function keys count up from 0x3B00 in steps of
  // 0x100, so F10 is 0x3B00 + 9 * 0x100 = 0x4400.
  const Case cases[] = {
      {"up", true, KEY_UP, 0x4800},
      {"down", true, KEY_DOWN, 0x5000},
      {"left", true, KEY_LEFT, 0x4B00},
      {"right", true, KEY_RIGHT, 0x4D00},
      {"home", true, KEY_HOME, 0x4700},
      {"end", true, KEY_END, 0x4F00},
      {"page up", true, KEY_PPAGE, 0x4900},
      {"page down", true, KEY_NPAGE, 0x5100},
      {"insert", true, KEY_IC, 0x5200},
      {"delete", true, KEY_DC, 0x5300},
      {"F1", true, static_cast<uint32_t>(KEY_F(1)), 0x3B00},
      {"F5", true, static_cast<uint32_t>(KEY_F(5)), 0x3F00},
      {"F10", true, static_cast<uint32_t>(KEY_F(10)), 0x4400},
      {"F11 has no PC code here", true, static_cast<uint32_t>(KEY_F(11)), 0},
      {"keypad enter", true, KEY_ENTER, 0x1C0D},
      {"backspace key", true, KEY_BACKSPACE, 0x0E08},
      {"unknown key code", true, KEY_SLEFT, 0},
      {"mouse", true, KEY_MOUSE, 0},
      {"carriage return", false, '\r', 0x1C0D},
      {"line feed", false, '\n', 0x1C0D},
      {"escape", false, 27, 0x011B},
      {"delete character", false, 127, 0x0E08},
      {"control-H", false, 8, 0x0E08},
      {"tab", false, '\t', 0x0F09},
      {"lower-case letter", false, 'a', 0x1E61},
      {"upper-case letter", false, 'A', 0x1E41},
      {"digit", false, '5', 0x0635},
      {"q", false, 'q', 0x1071},
      {"space", false, ' ', 0x3920},
      {"control-A", false, 1, 0},
      {"NUL", false, 0, 0},
      {"non-ASCII letter", false, 0xE9, 0},
      {"C1 control", false, 0x9B, 0},
      {"beyond Unicode", false, 0x110000, 0},
  };
  for (const Case& c : cases) {
    // EXPECT_EQ carries on after a failure, so the trace is what tells which row failed.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PcKeyFromCurses(c.isKeyCode, c.value), c.expected);
  }
}

TEST(TerminalKeys, EveryPrintableCharacterKeepsItsCharacter) {
  // Stops before 0x7F because 127 decodes as backspace.
  for (int ch = 0x20; ch < 0x7F; ++ch) {
    SCOPED_TRACE(ch);
    const int key = PcKeyFromCurses(false, static_cast<uint32_t>(ch));
    EXPECT_EQ(key, KeyForChar(static_cast<char>(ch)));
    EXPECT_EQ(KeyChar(key), static_cast<char>(ch));
  }
}

TEST(TerminalColoursTest, PcAttributesOnSixteenAndEightColourTerminals) {
  struct Case {
    const char* name;
    uint8_t attr;
    int colours;
    TerminalColours expected;
  };
  // Bits 0-3 of the attribute are the foreground, with bit 3 as brightness, and bits 4-6 the
  // background. PC colours have blue as 1 and red as 4, curses the reverse, so numbers cannot be
  // passed through. With 0x1F the background 1 becomes COLOR_BLUE; the foreground 15 becomes
  // COLOR_WHITE + 8 from 16 colours up, and below that COLOR_WHITE with the last field, bold, set.
  const Case cases[] = {
      {"white on blue, 16 colours", 0x1F, 256, {COLOR_WHITE + 8, COLOR_BLUE, false}},
      {"white on blue, 8 colours", 0x1F, 8, {COLOR_WHITE, COLOR_BLUE, true}},
      {"white on red", 0x4F, 16, {COLOR_WHITE + 8, COLOR_RED, false}},
      {"backdrop white on light grey", 0x7F, 8, {COLOR_WHITE, COLOR_WHITE, true}},
      {"black on green", 0x20, 8, {COLOR_BLACK, COLOR_GREEN, false}},
      {"black on cyan", 0x30, 256, {COLOR_BLACK, COLOR_CYAN, false}},
      {"white on brown", 0x6F, 16, {COLOR_WHITE + 8, COLOR_YELLOW, false}},
      {"blue on cyan", 0x31, 8, {COLOR_BLUE, COLOR_CYAN, false}},
      {"light grey on black", 0x07, 8, {COLOR_WHITE, COLOR_BLACK, false}},
      {"yellow is bright brown", 0x0E, 16, {COLOR_YELLOW + 8, COLOR_BLACK, false}},
      {"dark grey is bright black", 0x08, 8, {COLOR_BLACK, COLOR_BLACK, true}},
      {"magenta on red", 0x45, 8, {COLOR_MAGENTA, COLOR_RED, false}},
      {"blink bit ignored", 0x9F, 16, {COLOR_WHITE + 8, COLOR_BLUE, false}},
      {"blink on black", 0x80, 8, {COLOR_BLACK, COLOR_BLACK, false}},
      {"15 colours count as 8", 0x09, 15, {COLOR_BLUE, COLOR_BLACK, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ColoursForAttribute(c.attr, c.colours), c.expected);
  }
}

TEST(TerminalColoursTest, EveryAttributeStaysInsideTheColourRange) {
  for (int attr = 0; attr < 256; ++attr) {
    // 8 and 16 are the two sides of the rule; 256 must still use just the first 16 colours.
    for (int colours : {8, 16, 256}) {
      const TerminalColours c = ColoursForAttribute(static_cast<uint8_t>(attr), colours);
      ASSERT_GE(c.fg, 0);
      ASSERT_LT(c.fg, colours >= 16 ? 16 : 8);
      ASSERT_GE(c.bg, 0);
      // Holds even with 16 colours or more, since bit 7 is blink and does not brighten the
      // background.
      ASSERT_LT(c.bg, 8);
    }
  }
}

TEST(TerminalLines, BoxCharactersFallBackToTerminalLines) {
  struct Case {
    const char* name;
    uint8_t ch;
    // Tees are named after the way their arm points, so the one on a left edge is kTeeRight.
    LineGlyph expected;
  };
  // Double and mixed borders share the glyphs of single ones: 0xDA, 0xC9 and 0xD6 are all
  // kUpperLeft.
  const Case cases[] = {
      {"single upper left", 0xDA, LineGlyph::kUpperLeft},
      {"single upper right", 0xBF, LineGlyph::kUpperRight},
      {"single lower left", 0xC0, LineGlyph::kLowerLeft},
      {"single lower right", 0xD9, LineGlyph::kLowerRight},
      {"single horizontal", 0xC4, LineGlyph::kHorizontal},
      {"single vertical", 0xB3, LineGlyph::kVertical},
      {"double upper left", 0xC9, LineGlyph::kUpperLeft},
      {"double upper right", 0xBB, LineGlyph::kUpperRight},
      {"double lower left", 0xC8, LineGlyph::kLowerLeft},
      {"double lower right", 0xBC, LineGlyph::kLowerRight},
      {"double horizontal", 0xCD, LineGlyph::kHorizontal},
      {"double vertical", 0xBA, LineGlyph::kVertical},
      {"single across, double sides, upper left", 0xD6, LineGlyph::kUpperLeft},
      {"single across, double sides, lower right", 0xBD, LineGlyph::kLowerRight},
      {"double across, single sides, upper right", 0xB8, LineGlyph::kUpperRight},
      {"double across, single sides, lower left", 0xD4, LineGlyph::kLowerLeft},
      {"tee on a left edge", 0xC3, LineGlyph::kTeeRight},
      {"double tee on a right edge", 0xB9, LineGlyph::kTeeLeft},
      {"tee down", 0xC2, LineGlyph::kTeeDown},
      {"double tee up", 0xCA, LineGlyph::kTeeUp},
      {"cross", 0xC5, LineGlyph::kCross},
      {"double cross", 0xCE, LineGlyph::kCross},
      {"solid block", 0xDB, LineGlyph::kBlock},
      {"light shade", 0xB0, LineGlyph::kBoard},
      {"medium shade", 0xB1, LineGlyph::kCheckerBoard},
      {"letter", 'A', LineGlyph::kNone},
      {"space", ' ', LineGlyph::kNone},
      {"half block is not a line", 0xDC, LineGlyph::kNone},
      {"degree sign", 0xF8, LineGlyph::kNone},
      {"control code glyph", 0x01, LineGlyph::kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LineGlyphFor(c.ch), c.expected);
  }
}

TEST(TerminalLines, EveryLineCharacterOfCodePage437HasAGlyph) {
  // 0xB3 to 0xDA are the box-drawing block of code page 437.
  for (int ch = 0xB3; ch <= 0xDA; ++ch) {
    SCOPED_TRACE(ch);
    // Catches a gap at any of the 40 codes, including the mixed tees and crosses the table above
    // leaves out.
    EXPECT_NE(LineGlyphFor(static_cast<uint8_t>(ch)), LineGlyph::kNone);
  }
}

TEST(TerminalUtf8, SingleCharactersDecodeAndAnythingElseIsRefused) {
  struct Case {
    const char* name;
    const char* utf8;
    uint32_t expected;
  };
  // For "\xE2\x95\x94" the payload bits are 0x2, 0x15 and 0x14, giving 0x2000 + 0x540 + 0x14 =
  // 0x2554. Refusal is reported as 0. The overlong row would otherwise yield 1, the surrogate
  // 0xD800 and the last four-byte one 0x110000.
  const Case cases[] = {
      {"ASCII", "A", 'A'},
      {"double upper left", "\xE2\x95\x94", 0x2554},
      {"light shade", "\xE2\x96\x91", 0x2591},
      {"two bytes", "\xC3\xA9", 0xE9},
      {"four bytes", "\xF0\x9F\x98\x80", 0x1F600},
      {"null", nullptr, 0},
      {"empty", "", 0},
      {"two characters", "AB", 0},
      {"cut short", "\xE2\x95", 0},
      {"stray continuation", "\x95", 0},
      {"overlong", "\xC0\x81", 0},
      {"surrogate", "\xED\xA0\x80", 0},
      {"beyond Unicode", "\xF4\x90\x80\x80", 0},
      {"invalid lead", "\xFF", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DecodeSingleUtf8(c.utf8), c.expected);
  }
}

TEST(TerminalUtf8, EveryCodePage437CharacterIsOneShowableCharacterOrAnAsciiStandIn) {
  for (int ch = 0; ch < 256; ++ch) {
    SCOPED_TRACE(ch);
    const char ascii = Cp437ToAscii(static_cast<uint8_t>(ch));
    const uint32_t cp = DecodeSingleUtf8(Cp437ToUtf8(static_cast<uint8_t>(ch)));
    // The backend shows the stand-in where the glyph cannot be decoded.
    if (cp == 0) {
      EXPECT_TRUE(ascii >= 0x20 && ascii < 0x7F) << "code " << ch;
    }
  }
}

TEST(TerminalNotice, NamesTheNeededAndTheCurrentSize) {
  char buf[96];
  // The arguments are columns, then rows. The full text is 48 characters, so it fits the buffer
  // with its terminator.
  EXPECT_EQ(std::string(TooSmallNotice(60, 20, buf, sizeof buf)),
            "Please enlarge the terminal to 80x25 (now 60x20)");
  char tiny[8];
  // Eight bytes hold seven characters and the terminator, so the notice is cut after the blank.
  EXPECT_EQ(std::string(TooSmallNotice(60, 20, tiny, sizeof tiny)), "Please ");
}

}  // namespace
}  // namespace hart::ui
