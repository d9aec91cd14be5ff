// Encodings of HART data fields: packed ASCII text, IEEE single floats,
// dates and 24-bit unsigned integers. Pure functions on byte buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace hart {

// Field sizes of the packed-ASCII texts, in characters and packed bytes.
inline constexpr size_t kTagChars = 8, kTagBytes = 6;
inline constexpr size_t kDescriptorChars = 16, kDescriptorBytes = 12;
inline constexpr size_t kMessageChars = 32, kMessageBytes = 24;
// The long tag (revision 6 on) is not packed: 32 bytes of ISO Latin-1,
// padded with NULs.
inline constexpr size_t kLongTagBytes = 32;
inline constexpr size_t kPackedCountLimit = 200;
inline constexpr size_t kPackedCountRefused = 255;  // never a real count

// Packed ASCII: four 6-bit codes in three bytes, most significant bits
// first. Codes 0x00-0x1F stand for 0x40-0x5F (@, A-Z, [\]^_), codes
// 0x20-0x3F for themselves (blank, punctuation, digits).
//
// Unpacks `byteCount` bytes into byteCount * 8 / 6 characters (whole 6-bit
// groups only; trailing bits of a count that is not a multiple of 3 are
// dropped). Writes no terminator. Returns the character count, or 255 when
// byteCount is above 200 (then nothing is written).
size_t UnpackAscii(const uint8_t* packed, size_t byteCount, char* text);

// Packs `charCount` characters (their low six bits, no validation) into
// charCount * 6 / 8 whole bytes; bits that do not fill a last byte are
// dropped. Returns the byte count, or 255 when charCount is above 200 (then
// nothing is written).
size_t PackAscii(const char* text, size_t charCount, uint8_t* packed);

// IEEE 754 single, most significant byte first on the wire. Every bit
// pattern passes unchanged.
float FloatFromWire(const uint8_t wire[4]);
void FloatToWire(float value, uint8_t wire[4]);

// Date: day, month (1-12, others mean no valid month), year - 1900.
struct DeviceDate {
  uint8_t day;
  uint8_t month;
  uint8_t year;  // year - 1900
};
inline constexpr int kDateYearBase = 1900;
// A day the calendar has: a month 1-12 and a day within it (29 February in
// leap years only).
constexpr bool IsCalendarDate(const DeviceDate& date) {
  constexpr uint8_t kDays[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (date.month < 1 || date.month > 12 || date.day < 1) return false;
  const int year = kDateYearBase + date.year;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (date.month == 2 && date.day == 29) return leap;
  return date.day <= kDays[date.month - 1];
}

// 24-bit unsigned integer, most significant byte first.
inline uint32_t Uint24FromWire(const uint8_t wire[3]) {
  return ((uint32_t{wire[0]} * 256) + wire[1]) * 256 + wire[2];
}
inline void Uint24ToWire(uint32_t value, uint8_t wire[3]) {
  wire[0] = static_cast<uint8_t>(value >> 16);
  wire[1] = static_cast<uint8_t>(value >> 8);
  wire[2] = static_cast<uint8_t>(value);
}

// The long tag's ISO Latin-1 as UTF-8 (for a terminal, JSON), and UTF-8
// (from a command line) as Latin-1: false when a character lies beyond
// Latin-1 or the bytes are not UTF-8.
std::string Latin1ToUtf8(std::string_view latin1);
bool Utf8ToLatin1(std::string_view utf8, std::string& latin1);

// The UTF-8 sequence that starts `text` at `at`: its length, and its code
// point in `codePoint`; 0 when the bytes there are not UTF-8 (cut short,
// overlong, a surrogate, beyond U+10FFFF).
size_t Utf8SequenceAt(std::string_view text, size_t at, uint32_t& codePoint);

}  // namespace hart
