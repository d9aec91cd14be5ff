// The text UI kit: pop-up windows, text output, menus, picture-driven entry
// fields and keyboard input over one 80x25 screen of cells.
//
// Windows form a stack; the newest open one is active. Each remembers what it
// covered and gives it back when closed. Coordinates of OpenWindow are screen
// rows and columns (from 0) and include the border; every other row/column
// is inside the active (or given) window's text area, from 0.
//
// The kit draws into its Screen and shows it through the Backend whenever it
// waits (for a key or a pause) and on Refresh(). All waits go through the
// Clock, so tests run on virtual time.
//
// Once the program is asked to end (Ending(), platform/signals.h), every wait
// of the kit, and every look at the keyboard, throws ProgramEnding instead:
// the screens unwind to the shell, which gives the port back and ends. What a
// screen must still send on its way out it sends from a destructor, inside an
// EndHold (which also lets the kit wait again).
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "ui/backend.h"
#include "ui/keys.h"
#include "ui/screen.h"

namespace hart {
class Clock;
}

namespace hart::ui {

// Border styles; add the centring flags (then the coordinates give the size).
inline constexpr int kBorderSingle = 0;
inline constexpr int kBorderDouble = 1;
inline constexpr int kBorderSingleAcrossDoubleSides = 2;
inline constexpr int kBorderDoubleAcrossSingleSides = 3;
inline constexpr int kBorderSolid = 4;
inline constexpr int kBorderNone = 5;
inline constexpr int kCentreHorizontally = 0x20;
inline constexpr int kCentreVertically = 0x40;

enum class MenuDirection { kVertical, kHorizontal };

// WaitKey without time-out.
inline constexpr int kWaitForever = -1;

class ProgramEnding : public std::exception {
 public:
  const char* what() const noexcept override { return "the program was asked to end"; }
};
// Throws ProgramEnding when the program is asked to end.
void ThrowIfEnding();

// A menu described as data: its own window (opened by the run, closed before
// a close-on-select action runs), its items and its bar.
struct MenuTableItem {
  int row;
  int col;
  const char* label;
  char letter;  // quick-select letter, either case
  int tag;
  bool closeOnSelect;
  std::function<void()> action;  // may be empty
};
struct MenuTable {
  int top, left, bottom, right;
  int borderStyle;
  uint8_t borderAttr;
  uint8_t textAttr;
  std::function<void()> onOpen;  // runs once the window is open (sets a title, say)
  std::vector<MenuTableItem> items;
  int initialTag;
  MenuDirection direction;
  int barWidth;
  int labelOffset;
  uint8_t itemAttr, letterAttr, inactiveAttr, barAttr;
};

class TextUi {
 public:
  TextUi(Backend& backend, Clock& clock);
  ~TextUi();
  TextUi(const TextUi&) = delete;
  TextUi& operator=(const TextUi&) = delete;

  Screen& GetScreen();
  // Shows the screen now (the kit also does so before every wait).
  void Refresh();
  // A plain pause that keeps the screen shown.
  void Delay(uint32_t pauseMs);

  // ---- Windows
  // Returns the new window's handle (1 or more), or -1 when it does not fit
  // the screen.
  int OpenWindow(int top, int left, int bottom, int right, int style, uint8_t borderAttr,
                 uint8_t textAttr);
  void CloseWindow();  // the active window; restores what lay beneath
  void CloseAllWindows();
  void SetTitle(const char* text, uint8_t attr);  // centred on the top border
  void ClearWindow(int handle = 0);               // 0: the active window
  void HideCursor();
  int ActiveWindow() const;  // its handle, 0 when none is open

  // ---- Text. "\n" starts a new row; writing below the last row scrolls.
  void WriteText(const char* text);
  void PrintText(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Leading "\n"s move down; the first run of characters after them is
  // centred on its row; anything after that run is written as by WriteText.
  void WriteCentred(const char* text);
  void WriteTo(int handle, const char* text);
  void PrintTo(int handle, const char* format, ...) __attribute__((format(printf, 3, 4)));
  // In the active window: `text` padded with blanks or cut to `width`.
  void WriteAt(int row, int col, uint8_t attr, const char* text, int width);
  void PrintAt(int handle, int row, int col, uint8_t attr, const char* format, ...)
      __attribute__((format(printf, 6, 7)));
  // Writes straight onto the screen at screen row/column (no window).
  void WriteScreen(int row, int col, uint8_t attr, const char* text);
  // Writes onto the screen as plain console output does, over whatever
  // windows lie there: each character keeps the attribute of its cell. The
  // text is gone once a window beneath it closes or redraws the cell.
  void WriteConsole(int row, int col, const char* text);
  // A white-on-red box below the cursor until a key is pressed.
  void ErrorPopup(const char* text);

  // ---- Keys (PC key codes)
  bool KeyWaiting();
  void FlushKeys();
  int GetKey();
  // Flushes, then waits up to `ticks` ticks of 18.2 per second (kWaitForever:
  // no limit). Returns the key, or -1 on time-out.
  int WaitKey(int ticks);
  // Reads a key; echoes its character at the cursor when printable. Returns
  // the character (0 for keys without one).
  int ReadKeyEcho();
  // Y or N in either case; Enter gives `defaultAnswer`. Returns 'Y', 'N', or
  // 0 for Esc.
  int AskYesNo(char defaultAnswer);
  void SetEscCancels(bool on);
  bool EscCancels() const;

  // ---- Menus built in the active window, which stays open.
  void MenuBegin(int items);
  void MenuItem(int row, int col, const char* label, char letter, int tag, bool closeOnSelect,
                std::function<void()> action = {});
  void MenuEnd(int initialTag, MenuDirection direction, int barWidth, int labelOffset,
               uint8_t textAttr, uint8_t letterAttr, uint8_t inactiveAttr, uint8_t barAttr);
  // Up/Down and Left/Right both move the bar, in vertical and horizontal
  // menus alike; Enter or an item's letter chooses. Returns the chosen tag,
  // or 0 on Esc when Esc cancels.
  int MenuRun();
  int MenuRun(const MenuTable& table);

  // ---- Input
  // Runs an entry field at the cursor of the active window. Returns 0 on
  // Enter (the typed text in `out`), -1 on Esc (`out` empty).
  int EntryField(std::string& out, const char* picture);
  // Reads a line of printable characters (Backspace edits), then scans it
  // like sscanf. Returns sscanf's result, or -1 on Esc.
  int ScanLine(const char* format, ...) __attribute__((format(scanf, 2, 3)));

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace hart::ui
