// Code page 437 as UTF-8 and as plain ASCII, and the screen read back as text.
#include "ui/screen.h"

#include <algorithm>

namespace hart::ui {
namespace {

// Every code page 437 character as UTF-8. The control range shows the PC's
// glyphs, as the display adapter would; NUL and 0xFF show as blanks.
// clang-format off
constexpr const char* kUtf8[256] = {
    " ", "☺", "☻", "♥", "♦", "♣", "♠", "•", "◘", "○", "◙", "♂", "♀", "♪", "♫", "☼",
    "►", "◄", "↕", "‼", "¶", "§", "▬", "↨", "↑", "↓", "→", "←", "∟", "↔", "▲", "▼",
    " ", "!", "\"", "#", "$", "%", "&", "'", "(", ")", "*", "+", ",", "-", ".", "/",
    "0", "1", "2", "3", "4", "5", "6", "7", "8", "9", ":", ";", "<", "=", ">", "?",
    "@", "A", "B", "C", "D", "E", "F", "G", "H", "I", "J", "K", "L", "M", "N", "O",
    "P", "Q", "R", "S", "T", "U", "V", "W", "X", "Y", "Z", "[", "\\", "]", "^", "_",
    "`", "a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m", "n", "o",
    "p", "q", "r", "s", "t", "u", "v", "w", "x", "y", "z", "{", "|", "}", "~", "⌂",
    "Ç", "ü", "é", "â", "ä", "à", "å", "ç", "ê", "ë", "è", "ï", "î", "ì", "Ä", "Å",
    "É", "æ", "Æ", "ô", "ö", "ò", "û", "ù", "ÿ", "Ö", "Ü", "¢", "£", "¥", "₧", "ƒ",
    "á", "í", "ó", "ú", "ñ", "Ñ", "ª", "º", "¿", "⌐", "¬", "½", "¼", "¡", "«", "»",
    "░", "▒", "▓", "│", "┤", "╡", "╢", "╖", "╕", "╣", "║", "╗", "╝", "╜", "╛", "┐",
    "└", "┴", "┬", "├", "─", "┼", "╞", "╟", "╚", "╔", "╩", "╦", "╠", "═", "╬", "╧",
    "╨", "╤", "╥", "╙", "╘", "╒", "╓", "╫", "╪", "┘", "┌", "█", "▄", "▌", "▐", "▀",
    "α", "ß", "Γ", "π", "Σ", "σ", "µ", "τ", "Φ", "Θ", "Ω", "δ", "∞", "φ", "ε", "∩",
    "≡", "±", "≥", "≤", "⌠", "⌡", "÷", "≈", "°", "∙", "·", "√", "ⁿ", "²", "■", " ",
};
// clang-format on

// ASCII stand-ins for 0x80..0xFF: letters lose their accents, line
// junctions become '+', lines '-' and '|', blocks '#'.
constexpr char kAsciiHigh[129] =
    "CueaaaaceeeiiiAA"   // 0x80
    "EaAooouuyOUcLYPf"   // 0x90
    "aiounNao?--%%!<>"   // 0xA0
    "###|++++++|+++++"   // 0xB0: shades, verticals, junctions and corners
    "++++-++++++++-++"   // 0xC0
    "+++++++++++#####"   // 0xD0
    "aBGpSsmtFTOdifen"   // 0xE0
    "=+><||/=o..vn2# ";  // 0xF0

}  // namespace

const char* Cp437ToUtf8(uint8_t ch) { return kUtf8[ch]; }

char Cp437ToAscii(uint8_t ch) {
  if (ch >= 0x20 && ch < 0x7F) return static_cast<char>(ch);
  if (ch >= 0x80) {
    return kAsciiHigh[ch - 0x80];
  }
  return ch == 0x7F ? '^' : ' ';
}

std::string Screen::Text(int row, int col, int width) const {
  std::string out;
  if (row < 0 || row >= kScreenRows) return out;
  const int first = std::max(col, 0);
  const int last = std::min(col + std::max(width, 0), kScreenCols);
  for (int c = first; c < last; ++c) out += Cp437ToUtf8(cells[row][c].ch);
  return out;
}

std::string Screen::RowText(int row) const { return Text(row, 0, kScreenCols); }

}  // namespace hart::ui
