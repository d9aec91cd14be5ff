// The terminal backend: shows the 80x25 screen of cells on a Unix terminal
// through ncurses (wide-character build) and turns what the terminal sends
// into PC key codes.
//
// Only one TerminalBackend may exist at a time: the terminal is one per
// process, and the fatal-signal hook that restores it (platform/signals.h,
// run after the release hooks) works on process state.
#pragma once

#include <cstdint>

#include "platform/clock.h"
#include "ui/backend.h"
#include "ui/screen.h"

namespace hart::ui {

// --- Pure mappings, usable without a terminal -------------------------------

// Curses colour numbers (COLOR_BLACK ... COLOR_WHITE, and 8-15 for the bright
// ones) and the bold flag that show one PC text attribute.
struct TerminalColours {
  int fg = 0;
  int bg = 0;
  bool bold = false;
  bool operator==(const TerminalColours&) const = default;
};
// `terminalColours` is what the terminal offers (curses COLORS). With 16 or
// more, bright foregrounds use colours 8-15; otherwise they are the base
// colour in bold. The blink bit (7) is ignored.
TerminalColours ColoursForAttribute(uint8_t attr, int terminalColours);

// The terminal's line-drawing glyphs a code page 437 character falls back to
// where the terminal cannot show Unicode. Double and mixed lines use the same
// glyphs as single ones.
enum class LineGlyph {
  kNone,  // not a line or block character: use Cp437ToAscii
  kUpperLeft,
  kUpperRight,
  kLowerLeft,
  kLowerRight,
  kHorizontal,
  kVertical,
  kTeeRight,  // vertical line with a branch to the right, as on a left edge
  kTeeLeft,   // vertical line with a branch to the left, as on a right edge
  kTeeDown,   // horizontal line with a branch downwards
  kTeeUp,     // horizontal line with a branch upwards
  kCross,
  kBlock,
  kBoard,
  kCheckerBoard,
};
LineGlyph LineGlyphFor(uint8_t ch);

// The PC key code for one result of curses get_wch: `isKeyCode` when it
// returned KEY_CODE_YES (then `value` is a KEY_* code), otherwise `value` is
// the character. Returns 0 for keys the program has no use for.
int PcKeyFromCurses(bool isKeyCode, uint32_t value);

// The one code point of a short UTF-8 sequence, or 0 when `utf8` is empty,
// malformed or holds more than one character.
uint32_t DecodeSingleUtf8(const char* utf8);

// Text shown in place of the screen while the terminal is too small.
const char* TooSmallNotice(int cols, int rows, char* buf, int bufSize);

// --- The backend -------------------------------------------------------------

class TerminalBackend final : public Backend {
 public:
  // Takes over the terminal on stdin/stdout. When that is not a terminal
  // curses can drive, says so on stderr and ends the program with status 1.
  explicit TerminalBackend(Clock& clock);
  ~TerminalBackend() override;
  TerminalBackend(const TerminalBackend&) = delete;
  TerminalBackend& operator=(const TerminalBackend&) = delete;

  void Present(const Screen& screen) override;
  // Keys typed while the terminal is too small for the screen (only the
  // notice to enlarge it shows) are dropped.
  bool KeyAvailable() override;
  int TakeKey() override;
  bool WaitKey(uint64_t deadlineUs) override;

  // Whether the locale lets the terminal show Unicode box characters.
  bool Utf8() const { return utf8_; }

 private:
  bool TooSmall() const;
  void HandleResize();
  void DrawAll();
  void DrawCell(int row, int col, const Cell& cell);
  void PlaceCursor();
  void Refresh();
  short PairFor(int fg, int bg);
  // Reads one key without waiting; 0 when none is ready, -1 on a resize.
  int ReadKeyNow();

  Clock& clock_;
  bool utf8_ = false;
  int colours_ = 0;
  int colourPairs_ = 0;
  short pairOf_[16][8] = {};
  short nextPair_ = 1;
  Screen wanted_;  // the last screen handed to Present
  bool haveWanted_ = false;
  Screen shown_;  // what the terminal shows now, when shownValid_
  bool shownValid_ = false;
  bool noticeShown_ = false;
  int pendingKey_ = 0;  // one-key look-ahead; 0: none
};

}  // namespace hart::ui
