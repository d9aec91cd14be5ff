/*
 * Turns text, times, bytes and floats into the forms the program prints. The two escapers walk
 * their input alike: a run of plain ASCII is copied whole, then one UTF-8 sequence is decoded and
 * copied or escaped, and a byte that starts no valid sequence is replaced alone, so the walk moves
 * on in every case. CsvCell works on what EscapeText returns.
 */
#include "reading/text.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "core/encoding.h"

namespace hart::reading {
namespace {

// Takes code points, not bytes: "É" is C3 89 in UTF-8, and a test of its bytes would take 89 for a
// control character.
bool IsControl(uint32_t codePoint) {
  return codePoint < 0x20 || (codePoint >= 0x7F && codePoint <= 0x9F);
}

void AppendHexEscape(std::string& out, const char* prefix, uint32_t value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "%s%0*x", prefix, digits, static_cast<unsigned>(value));
  out += text;
}

// Printable ASCII that is neither a quote nor a backslash: written as it
// is, in JSON and everywhere else.
bool IsPlain(char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; }

// The run of plain characters of `text` from `at` on, appended to `out`;
// where it ends.
size_t AppendPlain(std::string& out, std::string_view text, size_t at) {
  size_t end = at;
  while (end < text.size() && IsPlain(text[end])) ++end;
  out.append(text.substr(at, end - at));
  return end;
}

}  // namespace

std::string EscapeText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    if (IsPlain(text[at])) {
      at = AppendPlain(out, text, at);
      continue;
    }
    uint32_t codePoint = 0;
    const size_t length = Utf8SequenceAt(text, at, codePoint);
    if (length == 0) {
      // Without the cast a signed char of 0xFF would widen to ffffffff instead of ff.
      AppendHexEscape(out, "\\x", static_cast<uint8_t>(text[at]), 2);
      ++at;
      continue;
    }
    if (IsControl(codePoint)) {
      AppendHexEscape(out, "\\x", codePoint, 2);
    } else if (codePoint == '\\') {
      out += "\\\\";
    } else {
      // A double quote comes here too, as IsPlain leaves it out, and stays as it is; CsvCell
      // doubles it.
      out.append(text.substr(at, length));
    }
    at += length;
  }
  return out;
}

std::string JsonString(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (size_t at = 0; at < text.size();) {
    if (IsPlain(text[at])) {
      at = AppendPlain(out, text, at);
      continue;
    }
    uint32_t codePoint = 0;
    const size_t length = Utf8SequenceAt(text, at, codePoint);
    if (length == 0) {
      out += "\\ufffd";
      ++at;
      continue;
    }
    if (codePoint == '"') {
      out += "\\\"";
    } else if (codePoint == '\\') {
      out += "\\\\";
    } else if (IsControl(codePoint)) {
      AppendHexEscape(out, "\\u", codePoint, 4);
    } else {
      out.append(text.substr(at, length));
    }
    at += length;
  }
  out += '"';
  return out;
}

// Does not look for line breaks: the text must have been through EscapeText, which leaves none. A
// cell a"b becomes "a""b".
std::string CsvCell(std::string_view escaped) {
  const bool quote = escaped.find_first_of(",\"") != std::string_view::npos ||
                     (!escaped.empty() && (escaped.front() == ' ' || escaped.back() == ' '));
  if (!quote) return std::string(escaped);
  std::string out = "\"";
  for (char c : escaped) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string IsoTimeUtc(uint64_t unixUs) {
  const time_t seconds = static_cast<time_t>(unixUs / 1'000'000);
  tm parts{};
  gmtime_r(&seconds, &parts);
  char text[80];
  // tm counts years from 1900 and months from 0. Milliseconds are cut, not rounded: 1'999'999 us
  // is second 1 and .999.
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03uZ", parts.tm_year + 1900,
                parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                static_cast<unsigned>(unixUs / 1000 % 1000));
  return text;
}

std::string IsoDate(int year, int month, int day) {
  char text[48];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", year, month, day);
  return text;
}

bool IsHexDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (std::isxdigit(static_cast<unsigned char>(c)) == 0) return false;
  }
  return true;
}

uint8_t HexByte(std::string_view two) {
  // strtoul needs the terminating null that a view lacks, hence the copy. Text that is no number
  // gives 0 without a word, so callers check with IsHexDigits first.
  return static_cast<uint8_t>(std::strtoul(std::string(two).c_str(), nullptr, 16));
}

std::string Hex(const uint8_t* bytes, size_t count) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * count);
  for (size_t i = 0; i < count; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0x0F];
  }
  return out;
}

std::string FloatText(float value) {
  // Caught before to_chars, which may write a NaN with a sign or other additions.
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char text[32];
  const auto [end, error] = std::to_chars(text, text + sizeof text, value);
  if (error != std::errc{}) return "nan";
  // to_chars writes no terminating null; `end` marks where the text stops.
  return std::string(text, end);
}

}  // namespace hart::reading
