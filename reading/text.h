// Text as hartctl writes it. What an instrument sends (tags, messages, the
// long tag) is printed as it decodes, but never as bytes a terminal, a CSV
// reader or a JSON parser would take for something else: control characters
// are escaped wherever the text goes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/encoding.h"

namespace hart::reading {

// For a terminal and for CSV cells: the text with every control character
// (C0, DEL, C1) written as \xNN and a backslash as \\; bytes that are not
// UTF-8 are written as \xNN too. What comes out is printable UTF-8.
std::string EscapeText(std::string_view text);

// The text as a JSON string, quotes included: control characters as
// \u00NN, quotes and backslashes escaped, bytes that are not UTF-8 as
// U+FFFD. Always valid JSON.
std::string JsonString(std::string_view text);

// A CSV cell (RFC 4180) of escaped text: quoted when it holds a comma, a
// quote or blanks at either end, quotes doubled.
std::string CsvCell(std::string_view escaped);

// A moment as ISO 8601 in UTC with milliseconds: 2026-12-24T21:45:03.120Z.
std::string IsoTimeUtc(uint64_t unixUs);
// A date of the calendar as ISO 8601: 1995-03-07.
std::string IsoDate(int year, int month, int day);

// True when `text` is one or more hexadecimal digits.
bool IsHexDigits(std::string_view text);
// The byte that two hexadecimal digits (or one) write.
uint8_t HexByte(std::string_view two);

// Lower-case hexadecimal of `count` bytes, two digits each, no blanks.
std::string Hex(const uint8_t* bytes, size_t count);

// A float as the shortest text that reads back as the same float ("50",
// "12.34", "-1e-06"); "nan", "inf" and "-inf" for the values that are no
// number.
std::string FloatText(float value);

}  // namespace hart::reading
