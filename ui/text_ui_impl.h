// The kit's inner state, shared by its sources (windows and text, menus,
// entry fields). Not part of the kit's interface.
#pragma once

#include <cctype>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "ui/text_ui.h"

namespace hart::ui {
// The kit's own types live apart, so that no other part's names can meet them.
namespace kit {

inline char Upper(char ch) {
  return static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
}

// A character the kit shows as itself: printable ASCII.
inline bool Printable(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  return c >= 0x20 && c <= 0x7E;
}

// One open window: its whole area (border included) in its own cells, so a
// window beneath others can still be written and shows again as it is when
// those above close.
struct Window {
  int handle = 0;
  int top = 0, left = 0, rows = 0, cols = 0;  // outer area on the screen
  int inset = 1;                              // border width: 1, or 0 without border
  uint8_t borderAttr = 0x07;
  uint8_t textAttr = 0x07;
  int curRow = 0, curCol = 0;  // cursor in the text area; curCol == TextCols() waits to wrap
  std::vector<Cell> cells;     // rows * cols, row-major

  int TextRows() const { return rows - 2 * inset; }
  int TextCols() const { return cols - 2 * inset; }
};

struct MenuEntry {
  int row = 0, col = 0;
  std::string label;
  char letter = 0;
  int tag = 0;
  bool closeOnSelect = true;
  std::function<void()> action;
};

struct MenuShape {
  std::vector<MenuEntry> items;
  int initialTag = 0;
  int barWidth = 0;
  int labelOffset = 0;
  uint8_t textAttr = 0x07, letterAttr = 0x07, inactiveAttr = 0x07, barAttr = 0x70;
};

// Everything the kit knows; TextUi::Impl is this state.
struct KitState {
  KitState(Backend& b, Clock& c) : backend(b), clock(c) {}

  Backend& backend;
  Clock& clock;
  Screen screen;
  std::vector<std::unique_ptr<Window>> windows;  // stack order, active last
  int nextHandle = 1;
  bool escCancels = true;
  MenuShape pending;  // the menu being built by MenuBegin/MenuItem/MenuEnd

  // The window with `handle` (0: the active one), or null.
  Window* Find(int handle);
  Window* Active() { return windows.empty() ? nullptr : windows.back().get(); }

  // Whether a window above `w` lies over the screen cell.
  bool CoveredAbove(const Window& w, int screenRow, int screenCol) const;
  // A cell of `w` at outer row/column; shown at once where nothing covers it.
  void PutCell(Window& w, int row, int col, Cell cell);
  // A cell of `w` at text-area row/column (ignored outside the text area).
  void PutTextCell(Window& w, int row, int col, Cell cell);
  // Recomputes screen cells of the rectangle from the base and the windows.
  void Recompose(int top, int left, int bottom, int right);

  // Text at the window's cursor: "\n" starts a row, wraps at the right
  // edge, scrolls below the last row.
  void WriteChars(Window& w, std::string_view text, uint8_t attr);
  void NewLine(Window& w);
  void Scroll(Window& w);
  // `text` from text-area row/column, cut at the window's edge; with
  // `width` >= 0 padded with blanks or cut to `width` cells.
  void PutText(Window& w, int row, int col, uint8_t attr, std::string_view text, int width);
  void Centred(Window& w, std::string_view text);

  void CloseHandle(int handle);
  void SyncCursor();
  void Present();
  int GetKey();
  void FlushKeys();

  int RunMenu(const MenuShape& shape, int tableWindow);
};

}  // namespace kit

struct TextUi::Impl : kit::KitState {
  using KitState::KitState;
};

namespace kit {

// Closes a window when a scope ends, however it ends (a scripted test may
// throw out of a wait for a key).
class WindowGuard {
 public:
  WindowGuard(KitState& impl, int handle) : impl_(impl), handle_(handle) {}
  ~WindowGuard() {
    if (handle_ > 0) impl_.CloseHandle(handle_);
  }
  void Close() {
    if (handle_ > 0) impl_.CloseHandle(handle_);
    handle_ = 0;
  }
  WindowGuard(const WindowGuard&) = delete;
  WindowGuard& operator=(const WindowGuard&) = delete;

 private:
  KitState& impl_;
  int handle_;
};

// Shows the screen cursor while an input edits and restores its visibility
// afterwards.
class CursorShown {
 public:
  explicit CursorShown(Screen& screen) : screen_(screen), was_(screen.cursorVisible) {
    screen_.cursorVisible = true;
  }
  ~CursorShown() { screen_.cursorVisible = was_; }
  CursorShown(const CursorShown&) = delete;
  CursorShown& operator=(const CursorShown&) = delete;

 private:
  Screen& screen_;
  bool was_;
};

}  // namespace kit
}  // namespace hart::ui
