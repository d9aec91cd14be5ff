// The one virtual 80x25 text screen: cells of a code page 437 character and a
// PC attribute byte (high nibble background, low nibble foreground). It is
// the single source of truth; backends only show it.
#pragma once

#include <cstdint>
#include <string>

namespace hart::ui {

inline constexpr int kScreenRows = 25;
inline constexpr int kScreenCols = 80;

struct Cell {
  uint8_t ch = ' ';     // code page 437
  uint8_t attr = 0x07;  // PC text attribute
  bool operator==(const Cell&) const = default;
};

struct Screen {
  Cell cells[kScreenRows][kScreenCols];
  int cursorRow = 0;
  int cursorCol = 0;
  bool cursorVisible = true;

  Cell& At(int row, int col) { return cells[row][col]; }
  const Cell& At(int row, int col) const { return cells[row][col]; }
  // Row `row` as UTF-8 text, box-drawing characters included.
  std::string RowText(int row) const;
  // Columns [col, col + width) of `row` as UTF-8 text.
  std::string Text(int row, int col, int width) const;
};

// The UTF-8 form of a code page 437 character (box drawing, blocks, ...).
const char* Cp437ToUtf8(uint8_t ch);
// A plain-ASCII stand-in for terminals without UTF-8 ('+', '-', '|', '#').
char Cp437ToAscii(uint8_t ch);

}  // namespace hart::ui
