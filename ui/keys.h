// Key codes as on the PC: scan code * 256 + character.
#pragma once

namespace hart::ui {

inline constexpr int kKeyEsc = 0x011B;
inline constexpr int kKeyEnter = 0x1C0D;
inline constexpr int kKeyBackspace = 0x0E08;
inline constexpr int kKeyTab = 0x0F09;
inline constexpr int kKeyUp = 0x4800;
inline constexpr int kKeyDown = 0x5000;
inline constexpr int kKeyLeft = 0x4B00;
inline constexpr int kKeyRight = 0x4D00;
inline constexpr int kKeyHome = 0x4700;
inline constexpr int kKeyEnd = 0x4F00;
inline constexpr int kKeyPageUp = 0x4900;
inline constexpr int kKeyPageDown = 0x5100;
inline constexpr int kKeyInsert = 0x5200;
inline constexpr int kKeyDelete = 0x5300;

// The PC key code of a printable ASCII character as typed on a US keyboard
// (for example 'a' gives 0x1E61, 'A' 0x1E41, '5' 0x0635).
int KeyForChar(char ch);
// The character part of a key code (0 for keys without one, like arrows).
inline char KeyChar(int key) { return static_cast<char>(key & 0xFF); }

}  // namespace hart::ui
