// What the terminal backend decides without a terminal: colours of a PC
// attribute, the line-drawing fallback of a code page 437 character, and the
// PC key code of a curses key.
#include <curses.h>

#include <cstdio>

#include "ui/keys.h"
#include "ui/terminal/backend.h"

namespace hart::ui {

namespace {

// PC colour order (black, blue, green, cyan, red, magenta, brown, light grey)
// onto the curses one (black, red, green, yellow, blue, magenta, cyan, white).
constexpr int kPcToCurses[8] = {COLOR_BLACK, COLOR_BLUE,    COLOR_GREEN,  COLOR_CYAN,
                                COLOR_RED,   COLOR_MAGENTA, COLOR_YELLOW, COLOR_WHITE};

}  // namespace

// Attribute 0x1E gives colour 6 on 1, which the table turns into COLOR_YELLOW (3) on COLOR_BLUE
// (4). Its bright bit makes the foreground 11 on a 16-colour terminal, or leaves it 3 with bold
// set on a smaller one.
TerminalColours ColoursForAttribute(uint8_t attr, int terminalColours) {
  TerminalColours c;
  const bool bright = (attr & 0x08) != 0;
  c.fg = kPcToCurses[attr & 0x07];
  // The mask drops bit 7 after the shift, so the background stays within 0 to 7 while the
  // foreground can reach 15. The backend's pairOf_ table has exactly those dimensions.
  c.bg = kPcToCurses[(attr >> 4) & 0x07];
  if (bright) {
    if (terminalColours >= 16) {
      c.fg += 8;
    } else {
      c.bold = true;
    }
  }
  return c;
}

// Each corner, tee and cross group holds the single, the double and the two mixed forms of one
// shape. Characters that share a group look alike once they fall back.
LineGlyph LineGlyphFor(uint8_t ch) {
  switch (ch) {
    case 0xDA:
    case 0xC9:
    case 0xD5:
    case 0xD6:
      return LineGlyph::kUpperLeft;
    case 0xBF:
    case 0xBB:
    case 0xB8:
    case 0xB7:
      return LineGlyph::kUpperRight;
    case 0xC0:
    case 0xC8:
    case 0xD4:
    case 0xD3:
      return LineGlyph::kLowerLeft;
    case 0xD9:
    case 0xBC:
    case 0xBE:
    case 0xBD:
      return LineGlyph::kLowerRight;
    case 0xC4:
    case 0xCD:
      return LineGlyph::kHorizontal;
    case 0xB3:
    case 0xBA:
      return LineGlyph::kVertical;
    case 0xC3:
    case 0xCC:
    case 0xC6:
    case 0xC7:
      return LineGlyph::kTeeRight;
    case 0xB4:
    case 0xB9:
    case 0xB5:
    case 0xB6:
      return LineGlyph::kTeeLeft;
    case 0xC2:
    case 0xCB:
    case 0xD1:
    case 0xD2:
      return LineGlyph::kTeeDown;
    case 0xC1:
    case 0xCA:
    case 0xCF:
    case 0xD0:
      return LineGlyph::kTeeUp;
    case 0xC5:
    case 0xCE:
    case 0xD8:
    case 0xD7:
      return LineGlyph::kCross;
    case 0xDB:
      return LineGlyph::kBlock;
    case 0xB0:
      return LineGlyph::kBoard;
    case 0xB1:
    case 0xB2:
      return LineGlyph::kCheckerBoard;
    default:
      return LineGlyph::kNone;
  }
}

// The flag has to be tested first because the two number ranges overlap: 0x102 is KEY_DOWN as a
// key code but a letter as a character.
int PcKeyFromCurses(bool isKeyCode, uint32_t value) {
  if (isKeyCode) {
    switch (value) {
      case KEY_UP:
        return kKeyUp;
      case KEY_DOWN:
        return kKeyDown;
      case KEY_LEFT:
        return kKeyLeft;
      case KEY_RIGHT:
        return kKeyRight;
      case KEY_HOME:
        return kKeyHome;
      case KEY_END:
        return kKeyEnd;
      case KEY_PPAGE:
        return kKeyPageUp;
      case KEY_NPAGE:
        return kKeyPageDown;
      case KEY_IC:
        return kKeyInsert;
      case KEY_DC:
        return kKeyDelete;
      case KEY_ENTER:
        return kKeyEnter;
      case KEY_BACKSPACE:
        return kKeyBackspace;
      default:
        break;
    }
    // F1 to F10 carry scan codes 0x3B to 0x44 and no character.
    if (value >= static_cast<uint32_t>(KEY_F(1)) && value <= static_cast<uint32_t>(KEY_F(10))) {
      // The scan code goes in the high byte and the low byte stays zero. F3 gives 0x3B + 2 = 0x3D,
      // so 0x3D00.
      return static_cast<int>(0x3B + (value - static_cast<uint32_t>(KEY_F(1)))) << 8;
    }
    return 0;
  }
  switch (value) {
    case '\r':
    // Enter can arrive as either character, depending on the terminal's newline translation.
    case '\n':
      return kKeyEnter;
    case 27:
      return kKeyEsc;
    case 8:
    case 127:
      return kKeyBackspace;
    case '\t':
      return kKeyTab;
    default:
      break;
  }
  // The range check also keeps the cast to char lossless; other control characters and everything
  // beyond ASCII give 0.
  if (value >= 0x20 && value < 0x7F) return KeyForChar(static_cast<char>(value));
  return 0;
}

uint32_t DecodeSingleUtf8(const char* utf8) {
  if (utf8 == nullptr) return 0;
  const auto* s = reinterpret_cast<const unsigned char*>(utf8);
  const unsigned lead = s[0];
  int length = 0;
  uint32_t cp = 0;
  if (lead == 0) return 0;
  if (lead < 0x80) {
    length = 1;
    cp = lead;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2;
    cp = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    cp = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    cp = lead & 0x07;
  } else {
    return 0;
  }
  // Each continuation byte adds six bits. For E2 94 80, cp goes from 0x02 to 0x94 to 0x2500.
  for (int i = 1; i < length; ++i) {
    // A terminating zero fails this test too, so the loop never reads past it.
    if ((s[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (s[i] & 0x3Fu);
  }
  if (s[length] != 0) return 0;
  // Indexed by length, this rejects overlong forms: C0 80 decodes to 0, below the two-byte minimum
  // of 0x80. Surrogates and values above 0x10FFFF are refused as well.
  static constexpr uint32_t kMinForLength[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMinForLength[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return cp;
}

const char* TooSmallNotice(int cols, int rows, char* buf, int bufSize) {
  if (buf == nullptr || bufSize <= 0) return "";
  // snprintf cuts the text to fit and still terminates it.
  std::snprintf(buf, static_cast<size_t>(bufSize),
                "Please enlarge the terminal to %dx%d (now %dx%d)", kScreenCols, kScreenRows, cols,
                rows);
  return buf;
}

}  // namespace hart::ui
