// Windows, text output and keys of the text UI kit.
#include "ui/text_ui.h"

#include <algorithm>
#include <cstdio>

#include "platform/clock.h"
#include "platform/signals.h"
#include "ui/text_ui_impl.h"

namespace hart::ui {

// Leaves nested UI calls by exception once the program is ending, so the waiting functions need no
// special return value for it. The waits below call it before they block and again after they
// wake.
void ThrowIfEnding() {
  if (Ending()) throw ProgramEnding();
}

using namespace kit;  // the kit's inner types
namespace {

// What an empty screen shows where no window lies.
constexpr Cell kBaseCell{' ', 0x07};

// Formatted output is cut to this many characters.
constexpr size_t kFormatBufferSize = 1024;

// BorderFor fills this by position, and the fields share one type, so reordering them would swap
// glyphs without a compile error. `side` is the right edge and `leftSide` the left one.
struct BorderChars {
  uint8_t topLeft, top, topRight, side, bottomLeft, bottomRight;
  uint8_t leftSide, bottom;
};

// Code page 437 borders: horizontal line, vertical line and the corners
// that join them.
BorderChars BorderFor(int style) {
  switch (style) {
    case kBorderDouble:
      return {0xC9, 0xCD, 0xBB, 0xBA, 0xC8, 0xBC, 0xBA, 0xCD};
    case kBorderSingleAcrossDoubleSides:
      return {0xD6, 0xC4, 0xB7, 0xBA, 0xD3, 0xBD, 0xBA, 0xC4};
    case kBorderDoubleAcrossSingleSides:
      return {0xD5, 0xCD, 0xB8, 0xB3, 0xD4, 0xBE, 0xB3, 0xCD};
    case kBorderSolid:
      return {0xDB, 0xDB, 0xDB, 0xDB, 0xDB, 0xDB, 0xDB, 0xDB};
    // Takes kBorderSingle. OpenWindow does not ask for a border when the style is kBorderNone.
    default:
      return {0xDA, 0xC4, 0xBF, 0xB3, 0xC0, 0xD9, 0xB3, 0xC4};
  }
}

// Keeps code page 437 characters above 0x7F at 128-255 where plain char is signed.
uint8_t Byte(char ch) { return static_cast<uint8_t>(ch); }

// The result holds at most 1023 characters, as the terminating zero takes one place in the buffer.
// The text is returned as a std::string because the buffer ends with the call.
__attribute__((format(printf, 1, 0))) std::string FormatV(const char* format, va_list args) {
  char buffer[kFormatBufferSize];
  buffer[0] = '\0';
  std::vsnprintf(buffer, sizeof buffer, format, args);
  return buffer;
}

}  // namespace

// ---- Inner workings

Window* KitState::Find(int handle) {
  // Handle 0 stands for the active window. An unknown or closed handle gives null, which callers
  // have to check.
  if (handle == 0) return Active();
  for (auto& w : windows) {
    if (w->handle == handle) return w.get();
  }
  return nullptr;
}

// `windows` runs from the bottom window to the top one, so just those after `w` can cover it. The
// flag is set after the test, which keeps `w` from counting as its own cover.
bool KitState::CoveredAbove(const Window& w, int screenRow, int screenCol) const {
  bool above = false;
  for (const auto& other : windows) {
    if (above && screenRow >= other->top && screenRow < other->top + other->rows &&
        screenCol >= other->left && screenCol < other->left + other->cols) {
      return true;
    }
    if (other.get() == &w) above = true;
  }
  return false;
}

// Coordinates are relative to the window and include its border, and positions outside it are
// ignored. SetTitle relies on this to reach the top edge.
void KitState::PutCell(Window& w, int row, int col, Cell cell) {
  if (row < 0 || row >= w.rows || col < 0 || col >= w.cols) return;
  // The window's own cells always change; the screen only where no window
  // above covers the cell.
  w.cells[static_cast<size_t>(row * w.cols + col)] = cell;
  const int screenRow = w.top + row;
  const int screenCol = w.left + col;
  // The screen position needs no range check here: OpenWindow accepts only windows that lie wholly
  // on the screen.
  if (!CoveredAbove(w, screenRow, screenCol)) screen.At(screenRow, screenCol) = cell;
}

// Coordinates start inside the border: with an inset of 1, text cell (0, 0) is window cell (1, 1).
// Checking against the text area first keeps text from overwriting the border.
void KitState::PutTextCell(Window& w, int row, int col, Cell cell) {
  if (row < 0 || row >= w.TextRows() || col < 0 || col >= w.TextCols()) return;
  PutCell(w, row + w.inset, col + w.inset, cell);
}

// Rebuilds a screen rectangle, with inclusive bounds, from the cells the windows keep. Text put
// straight on the screen by WriteScreen or WriteConsole is not in those cells, so it is lost
// inside the rectangle.
void KitState::Recompose(int top, int left, int bottom, int right) {
  top = std::max(top, 0);
  left = std::max(left, 0);
  bottom = std::min(bottom, kScreenRows - 1);
  right = std::min(right, kScreenCols - 1);
  for (int r = top; r <= bottom; ++r) {
    for (int c = left; c <= right; ++c) {
      Cell cell = kBaseCell;
      // The last window is the topmost, so the search runs backwards and stops at the first hit.
      for (auto it = windows.rbegin(); it != windows.rend(); ++it) {
        const Window& w = **it;
        if (r >= w.top && r < w.top + w.rows && c >= w.left && c < w.left + w.cols) {
          // Cells are stored row by row. In a window at row 5, column 10 that is 20 wide, screen
          // cell (7, 13) is index 2 * 20 + 3 = 43.
          cell = w.cells[static_cast<size_t>((r - w.top) * w.cols + (c - w.left))];
          break;
        }
      }
      screen.At(r, c) = cell;
    }
  }
}

// Moves the text area up one row and leaves the cursor to NewLine. It needs at least one text row;
// WriteChars and Centred return early when there is none.
void KitState::Scroll(Window& w) {
  const int rows = w.TextRows();
  const int cols = w.TextCols();
  // Going downwards reads each row before it is overwritten.
  for (int r = 0; r + 1 < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      w.cells[static_cast<size_t>((r + w.inset) * w.cols + c + w.inset)] =
          w.cells[static_cast<size_t>((r + 1 + w.inset) * w.cols + c + w.inset)];
    }
  }
  // The freed row takes the window's own text attribute, not that of the text being written.
  for (int c = 0; c < cols; ++c) {
    w.cells[static_cast<size_t>((rows - 1 + w.inset) * w.cols + c + w.inset)] =
        Cell{' ', w.textAttr};
  }
  // Show the moved text area where this window is not covered.
  for (int r = 0; r < rows; ++r) {
    // The window's cells were moved even where covered, so closing the window above later reveals
    // the scrolled text.
    for (int c = 0; c < cols; ++c) {
      const int sr = w.top + w.inset + r;
      const int sc = w.left + w.inset + c;
      if (!CoveredAbove(w, sr, sc)) {
        screen.At(sr, sc) = w.cells[static_cast<size_t>((r + w.inset) * w.cols + c + w.inset)];
      }
    }
  }
}

void KitState::NewLine(Window& w) {
  w.curCol = 0;
  // On the last row the text moves instead of the cursor: with 3 rows and curRow 2, the window
  // scrolls and curRow stays 2.
  if (w.curRow + 1 >= w.TextRows()) {
    Scroll(w);
    w.curRow = w.TextRows() - 1;
  } else {
    ++w.curRow;
  }
}

void KitState::WriteChars(Window& w, std::string_view text, uint8_t attr) {
  const int rows = w.TextRows();
  const int cols = w.TextCols();
  if (rows <= 0 || cols <= 0) return;
  w.curRow = std::clamp(w.curRow, 0, rows - 1);
  // The column may equal `cols`, one past the last cell, meaning that the row is full but not yet
  // wrapped.
  w.curCol = std::clamp(w.curCol, 0, cols);
  for (char ch : text) {
    if (ch == '\n') {
      NewLine(w);
      continue;
    }
    if (ch == '\r') {
      w.curCol = 0;
      continue;
    }
    // Wrapping waits for the next character. Ten characters in a 10-column window leave curCol at
    // 10, so a newline after them moves down one row rather than two.
    if (w.curCol >= cols) NewLine(w);
    PutTextCell(w, w.curRow, w.curCol, Cell{Byte(ch), attr});
    ++w.curCol;
  }
}

// Writes at a fixed place without moving the cursor, wrapping or acting on newlines. A negative
// width means the length of the text; otherwise the text is cut or padded with blanks to that
// width, so "OK" at width 5 gets three blanks.
void KitState::PutText(Window& w, int row, int col, uint8_t attr, std::string_view text,
                       int width) {
  const int count = width >= 0 ? width : static_cast<int>(text.size());
  for (int i = 0; i < count; ++i) {
    const char ch = static_cast<size_t>(i) < text.size() ? text[static_cast<size_t>(i)] : ' ';
    // Stops at the right edge, while columns left of 0 are skipped by PutTextCell, so text
    // starting there loses its first characters.
    if (col + i >= w.TextCols()) break;
    PutTextCell(w, row, col + i, Cell{Byte(ch), attr});
  }
}

// Centres just the first line that has text. Leading newlines are carried out first, and whatever
// follows that line is written as ordinary text.
void KitState::Centred(Window& w, std::string_view text) {
  const int rows = w.TextRows();
  const int cols = w.TextCols();
  if (rows <= 0 || cols <= 0) return;
  size_t i = 0;
  while (i < text.size() && text[i] == '\n') {
    NewLine(w);
    ++i;
  }
  const size_t end = std::min(text.find('\n', i), text.size());
  const std::string_view run = text.substr(i, end - i);
  if (!run.empty()) {
    const int len = static_cast<int>(run.size());
    // A full row must wrap first, or setting curCol below would put the text over that row.
    if (w.curCol >= cols) NewLine(w);
    // Eleven characters in 40 columns start at column (40 - 11) / 2 = 14. A run as wide as the
    // window or wider starts at 0 and wraps in WriteChars.
    w.curCol = len < cols ? (cols - len) / 2 : 0;
    WriteChars(w, run, w.textAttr);
  }
  WriteChars(w, text.substr(end), w.textAttr);
}

void KitState::CloseHandle(int handle) {
  auto it = std::find_if(windows.begin(), windows.end(),
                         [&](const auto& w) { return w->handle == handle; });
  // An unknown handle is ignored, so closing a window twice does no harm.
  if (it == windows.end()) return;
  // The rectangle is saved before the erase destroys the window, and the screen is rebuilt after
  // it, so that what lay beneath shows.
  const int top = (*it)->top, left = (*it)->left;
  const int bottom = top + (*it)->rows - 1, right = left + (*it)->cols - 1;
  windows.erase(it);
  Recompose(top, left, bottom, right);
}

void KitState::SyncCursor() {
  const Window* w = Active();
  if (w == nullptr) return;
  // At least 1, because std::clamp needs an upper bound no lower than the lower one, even for a
  // window with no text area.
  const int rows = std::max(w->TextRows(), 1);
  const int cols = std::max(w->TextCols(), 1);
  screen.cursorRow =
      std::clamp(w->top + w->inset + std::clamp(w->curRow, 0, rows - 1), 0, kScreenRows - 1);
  // A cursor waiting to wrap, with curCol equal to the width, is shown on the last column.
  screen.cursorCol =
      std::clamp(w->left + w->inset + std::clamp(w->curCol, 0, cols - 1), 0, kScreenCols - 1);
}

void KitState::Present() {
  SyncCursor();
  backend.Present(screen);
}

// Presents first, so that text written so far is visible while the program waits. With no real
// deadline, a false result from WaitKey is no timeout; the loop checks for ending and waits again.
int KitState::GetKey() {
  Present();
  ThrowIfEnding();
  while (!backend.WaitKey(UINT64_MAX)) ThrowIfEnding();
  return backend.TakeKey();
}

// Drops keys typed ahead, so that they cannot answer a prompt the user has not seen yet.
void KitState::FlushKeys() {
  while (backend.KeyAvailable()) backend.TakeKey();
}

// ---- Construction and the screen

TextUi::TextUi(Backend& backend, Clock& clock) : impl_(new Impl(backend, clock)) {
  // Matches what Recompose produces when no window is open. Nothing reaches the backend until the
  // first Present.
  for (int r = 0; r < kScreenRows; ++r) {
    for (int c = 0; c < kScreenCols; ++c) impl_->screen.At(r, c) = kBaseCell;
  }
}

TextUi::~TextUi() { delete impl_; }

Screen& TextUi::GetScreen() { return impl_->screen; }

void TextUi::Refresh() { impl_->Present(); }

// Shows pending output before pausing. The second check catches an ending that began during the
// sleep.
void TextUi::Delay(uint32_t pauseMs) {
  impl_->Present();
  ThrowIfEnding();
  impl_->clock.SleepMs(pauseMs);
  ThrowIfEnding();
}

// ---- Windows

int TextUi::OpenWindow(int top, int left, int bottom, int right, int style, uint8_t borderAttr,
                       uint8_t textAttr) {
  // The low five bits select the border; the centring flags are tested separately. The range check
  // relies on kBorderSingle and kBorderNone being the lowest and highest border values.
  const int border = style & 0x1F;
  if (border < kBorderSingle || border > kBorderNone) return -1;
  const int rows = bottom - top + 1;
  const int cols = right - left + 1;
  if (rows < 1 || cols < 1 || rows > kScreenRows || cols > kScreenCols) return -1;
  // Centring replaces the given position but keeps the size: 41 columns on an 80-column screen
  // start at (80 - 41) / 2 = 19.
  if ((style & kCentreHorizontally) != 0) left = (kScreenCols - cols) / 2;
  if ((style & kCentreVertically) != 0) top = (kScreenRows - rows) / 2;
  // Tested after centring, on the final position. PutCell and Scroll depend on this when they
  // write to the screen unchecked.
  if (top < 0 || left < 0 || top + rows > kScreenRows || left + cols > kScreenCols) return -1;
  const int inset = border == kBorderNone ? 0 : 1;
  // A border needs at least 2 by 2 cells, which is just the four corners.
  if (rows < 2 * inset || cols < 2 * inset) return -1;

  auto w = std::make_unique<Window>();
  w->handle = impl_->nextHandle++;
  w->top = top;
  w->left = left;
  w->rows = rows;
  w->cols = cols;
  w->inset = inset;
  w->borderAttr = borderAttr;
  w->textAttr = textAttr;
  w->cells.assign(static_cast<size_t>(rows * cols), Cell{' ', textAttr});
  if (inset == 1) {
    const BorderChars b = BorderFor(border);
    auto at = [&](int r, int c) -> Cell& { return w->cells[static_cast<size_t>(r * cols + c)]; };
    for (int c = 1; c + 1 < cols; ++c) {
      at(0, c) = Cell{b.top, borderAttr};
      at(rows - 1, c) = Cell{b.bottom, borderAttr};
    }
    for (int r = 1; r + 1 < rows; ++r) {
      at(r, 0) = Cell{b.leftSide, borderAttr};
      at(r, cols - 1) = Cell{b.side, borderAttr};
    }
    at(0, 0) = Cell{b.topLeft, borderAttr};
    at(0, cols - 1) = Cell{b.topRight, borderAttr};
    at(rows - 1, 0) = Cell{b.bottomLeft, borderAttr};
    at(rows - 1, cols - 1) = Cell{b.bottomRight, borderAttr};
  }
  // Read before the move, which leaves `w` null.
  const int handle = w->handle;
  impl_->windows.push_back(std::move(w));
  // The new window is last in the list, hence topmost, and has to be there before the rebuild to
  // be drawn.
  impl_->Recompose(top, left, top + rows - 1, left + cols - 1);
  return handle;
}

void TextUi::CloseWindow() {
  if (const Window* w = impl_->Active()) impl_->CloseHandle(w->handle);
}

void TextUi::CloseAllWindows() {
  impl_->windows.clear();
  impl_->Recompose(0, 0, kScreenRows - 1, kScreenCols - 1);
}

// Writes over the top row of the window's own cells, so the title survives a rebuild of the
// screen. Without a border, that is the first text row.
void TextUi::SetTitle(const char* text, uint8_t attr) {
  Window* w = impl_->Active();
  if (w == nullptr || text == nullptr) return;
  std::string_view title(text);
  // The corners stay; a title too long for the top edge is cut.
  const int room = std::max(w->cols - 2 * w->inset, 0);
  if (static_cast<int>(title.size()) > room) title = title.substr(0, static_cast<size_t>(room));
  const int len = static_cast<int>(title.size());
  // Five characters in a 20-column window start at (20 - 5) / 2 = 7. The longest title there, 18,
  // starts at 1, just past the corner.
  const int start = (w->cols - len) / 2;
  for (int i = 0; i < len; ++i) {
    impl_->PutCell(*w, 0, start + i, Cell{Byte(title[static_cast<size_t>(i)]), attr});
  }
}

// Blanks the text area but leaves border and title of a bordered window, and sends the cursor home
// so that the next text starts at the top left.
void TextUi::ClearWindow(int handle) {
  Window* w = impl_->Find(handle);
  if (w == nullptr) return;
  for (int r = 0; r < w->TextRows(); ++r) {
    for (int c = 0; c < w->TextCols(); ++c) impl_->PutTextCell(*w, r, c, Cell{' ', w->textAttr});
  }
  w->curRow = 0;
  w->curCol = 0;
}

void TextUi::HideCursor() { impl_->screen.cursorVisible = false; }

// Returns 0 when no window is open; passed back to Find, 0 again means the active window.
int TextUi::ActiveWindow() const {
  const Window* w = impl_->Active();
  return w == nullptr ? 0 : w->handle;
}

// ---- Text

void TextUi::WriteText(const char* text) {
  // This changes cells in memory; the terminal shows them at the next Present, which Refresh and
  // GetKey both perform.
  if (Window* w = impl_->Active(); w != nullptr && text != nullptr) {
    impl_->WriteChars(*w, text, w->textAttr);
  }
}

void TextUi::PrintText(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = FormatV(format, args);
  va_end(args);
  WriteText(text.c_str());
}

void TextUi::WriteCentred(const char* text) {
  if (Window* w = impl_->Active(); w != nullptr && text != nullptr) impl_->Centred(*w, text);
}

void TextUi::WriteTo(int handle, const char* text) {
  if (Window* w = impl_->Find(handle); w != nullptr && text != nullptr) {
    impl_->WriteChars(*w, text, w->textAttr);
  }
}

void TextUi::PrintTo(int handle, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = FormatV(format, args);
  va_end(args);
  WriteTo(handle, text.c_str());
}

void TextUi::WriteAt(int row, int col, uint8_t attr, const char* text, int width) {
  if (Window* w = impl_->Active(); w != nullptr) {
    // The width is held at 0 or more because PutText takes a negative one as the whole text. A
    // null text blanks `width` cells.
    impl_->PutText(*w, row, col, attr, text == nullptr ? "" : text, std::max(width, 0));
  }
}

void TextUi::PrintAt(int handle, int row, int col, uint8_t attr, const char* format, ...) {
  Window* w = impl_->Find(handle);
  if (w == nullptr) return;
  va_list args;
  va_start(args, format);
  const std::string text = FormatV(format, args);
  va_end(args);
  impl_->PutText(*w, row, col, attr, text, -1);
}

// Bypasses the windows: the text lies over them but belongs to none, so it lasts until a window
// write or a rebuild touches those cells.
void TextUi::WriteScreen(int row, int col, uint8_t attr, const char* text) {
  if (text == nullptr || row < 0 || row >= kScreenRows) return;
  for (int c = col; *text != '\0' && c < kScreenCols; ++c, ++text) {
    // Characters left of the screen are used up without being drawn: "ABCD" at column -2 shows
    // "CD" from column 0.
    if (c >= 0) impl_->screen.At(row, c) = Cell{Byte(*text), attr};
  }
}

void TextUi::WriteConsole(int row, int col, const char* text) {
  if (text == nullptr || row < 0 || row >= kScreenRows) return;
  for (int c = col; *text != '\0' && c < kScreenCols; ++c, ++text) {
    // Replaces just the character; the cell keeps the colours it had.
    if (c >= 0) impl_->screen.At(row, c).ch = Byte(*text);
  }
}

void TextUi::ErrorPopup(const char* text) {
  std::vector<std::string_view> lines;
  std::string_view all(text == nullptr ? "" : text);
  // Splits at newlines and yields at least one line, even for empty text, so the last-line access
  // below is valid. The views point into the caller's string.
  for (size_t start = 0;;) {
    const size_t end = std::min(all.find('\n', start), all.size());
    lines.push_back(all.substr(start, end - start));
    if (end >= all.size()) break;
    start = end + 1;
  }
  static constexpr const char* kCaption = " Error ";
  size_t longest = std::char_traits<char>::length(kCaption);
  for (auto line : lines) longest = std::max(longest, line.size());
  // A blank column on either side of the text, inside the border.
  const int cols = std::min(static_cast<int>(longest) + 4, kScreenCols);
  // Two extra rows for the border: "Disk full" gives a box 13 columns wide and 3 rows high.
  const int rows = std::min(static_cast<int>(lines.size()) + 2, kScreenRows);

  // Brings the screen cursor up to date, since the popup is placed two rows below it, or higher
  // and further left where it would not fit.
  impl_->SyncCursor();
  const int top = std::min(impl_->screen.cursorRow + 2, kScreenRows - rows);
  const int left = std::min(impl_->screen.cursorCol, kScreenCols - cols);
  const int handle =
      OpenWindow(top, left, top + rows - 1, left + cols - 1, kBorderSingle, 0x4F, 0x4F);
  if (handle < 0) return;
  // Has to be in place before GetKey, which can leave by exception when the program is ending.
  WindowGuard guard(*impl_, handle);
  SetTitle(kCaption, 0x4F);
  Window* w = impl_->Find(handle);
  for (size_t i = 0; i < lines.size(); ++i) {
    impl_->PutText(*w, static_cast<int>(i), 1, 0x4F, lines[i], -1);
  }
  // Puts the cursor just behind the last line; the extra column is the blank one before the text.
  // SyncCursor limits the row if there are more lines than fit.
  w->curRow = static_cast<int>(lines.size()) - 1;
  w->curCol = std::min(static_cast<int>(lines[lines.size() - 1].size()) + 1, w->TextCols() - 1);
  // A key typed before the popup appeared must not dismiss it unread.
  impl_->FlushKeys();
  impl_->GetKey();
}

// ---- Keys

bool TextUi::KeyWaiting() {
  // Lets a loop that polls for keys end with the program too.
  ThrowIfEnding();
  return impl_->backend.KeyAvailable();
}

void TextUi::FlushKeys() { impl_->FlushKeys(); }

int TextUi::GetKey() { return impl_->GetKey(); }

// Discards earlier keys, then waits for a new one. A negative count waits without limit; otherwise
// -1 reports that the time ran out.
int TextUi::WaitKey(int ticks) {
  impl_->FlushKeys();
  if (ticks < 0) return impl_->GetKey();
  impl_->Present();
  Clock& clock = impl_->clock;
  // Computed once, so waking early does not lengthen the total wait.
  const uint64_t deadlineUs = clock.TickDeadlineUs(clock.Ticks(), static_cast<uint32_t>(ticks));
  for (;;) {
    ThrowIfEnding();
    if (impl_->backend.WaitKey(deadlineUs)) return impl_->backend.TakeKey();
    ThrowIfEnding();
    // WaitKey may return false before the deadline, so the clock decides whether time is up.
    if (clock.NowUs() >= deadlineUs) return -1;
  }
}

int TextUi::ReadKeyEcho() {
  const int key = impl_->GetKey();
  const char ch = KeyChar(key);
  if (Printable(ch)) {
    if (Window* w = impl_->Active()) impl_->WriteChars(*w, std::string_view(&ch, 1), w->textAttr);
  }
  // Returns the character as 0-255, not the key code, so characters above 0x7F do not come out
  // negative.
  return static_cast<unsigned char>(ch);
}

// Returns 'Y' or 'N' in upper case, or 0 for Esc, and goes on reading after other keys. The
// accepted answer is echoed but not presented here.
int TextUi::AskYesNo(char defaultAnswer) {
  for (;;) {
    const int key = impl_->GetKey();
    if (key == kKeyEsc) return 0;
    // A default other than Y or N gives Enter no meaning.
    const char answer = Upper(key == kKeyEnter ? defaultAnswer : KeyChar(key));
    if (answer != 'Y' && answer != 'N') continue;
    if (Window* w = impl_->Active())
      impl_->WriteChars(*w, std::string_view(&answer, 1), w->textAttr);
    return answer;
  }
}

// Just stores the setting; AskYesNo takes Esc as a cancel whatever its value.
void TextUi::SetEscCancels(bool on) { impl_->escCancels = on; }

bool TextUi::EscCancels() const { return impl_->escCancels; }

}  // namespace hart::ui
