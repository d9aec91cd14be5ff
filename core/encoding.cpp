/*
 * Converts between wire bytes and host values by shifts and masks alone, so the host's byte order
 * plays no part. Nothing is kept between calls. The packed-text pair works character by character
 * through a 16-bit window over two neighbouring bytes. Strict UTF-8 decoding sits in one function,
 * which the conversion to Latin-1 calls for each character and so inherits its refusals.
 */
#include "core/encoding.h"

#include <bit>
#include <cstring>

namespace hart {

size_t UnpackAscii(const uint8_t* packed, size_t byteCount, char* text) {
  if (byteCount > kPackedCountLimit) return kPackedCountRefused;
  const size_t chars = byteCount * 8 / 6;
  for (size_t c = 0; c < chars; ++c) {
    // Character c occupies bits 6c .. 6c+5, counted from the top bit of byte 0.
    const size_t bit = c * 6;
    const size_t byte = bit / 8;
    const unsigned shift = static_cast<unsigned>(bit % 8);
    unsigned window = unsigned{packed[byte]} << 8;
    // The last group can end exactly at the buffer's end: with 3 bytes, character 3 starts at bit
    // 18 and lies wholly in byte 2, so byte 3 must not be read.
    if (byte + 1 < byteCount) window |= packed[byte + 1];
    const uint8_t code = static_cast<uint8_t>((window >> (10 - shift)) & 0x3F);
    // Code 0x01 becomes 0x41 'A', while 0x30 has bit 5 set and stays '0'.
    text[c] = static_cast<char>((code & 0x20) ? code : code + 0x40);
  }
  return chars;
}

size_t PackAscii(const char* text, size_t charCount, uint8_t* packed) {
  if (charCount > kPackedCountLimit) return kPackedCountRefused;
  const size_t bytes = charCount * 6 / 8;
  // The loop ORs its bits in, so old contents must be cleared first.
  if (bytes > 0) std::memset(packed, 0, bytes);
  for (size_t c = 0; c < charCount; ++c) {
    // Lower case does not survive: 'a' (0x61) becomes 0x21, which unpacks as '!'.
    const unsigned code = static_cast<unsigned char>(text[c]) & 0x3Fu;
    const size_t bit = c * 6;
    const size_t byte = bit / 8;
    const unsigned shift = static_cast<unsigned>(bit % 8);
    // The six bits land in `byte` and, when they cross its end, the next one.
    const unsigned spread = code << (10 - shift);
    if (byte < bytes) packed[byte] = static_cast<uint8_t>(packed[byte] | (spread >> 8));
    if (byte + 1 < bytes)
      packed[byte + 1] = static_cast<uint8_t>(packed[byte + 1] | (spread & 0xFF));
  }
  return bytes;
}

float FloatFromWire(const uint8_t wire[4]) {
  const uint32_t bits = (uint32_t{wire[0]} << 24) | (uint32_t{wire[1]} << 16) |
                        (uint32_t{wire[2]} << 8) | uint32_t{wire[3]};
  return std::bit_cast<float>(bits);
}

void FloatToWire(float value, uint8_t wire[4]) {
  const uint32_t bits = std::bit_cast<uint32_t>(value);
  wire[0] = static_cast<uint8_t>(bits >> 24);
  wire[1] = static_cast<uint8_t>(bits >> 16);
  wire[2] = static_cast<uint8_t>(bits >> 8);
  wire[3] = static_cast<uint8_t>(bits);
}

// `at` must be below text.size(), as the first byte is read unchecked. `codePoint` may already be
// overwritten when 0 is returned.
size_t Utf8SequenceAt(std::string_view text, size_t at, uint32_t& codePoint) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  const uint8_t first = byte(at);
  if (first < 0x80) {
    codePoint = first;
    return 1;
  }
  size_t length = 0;
  uint32_t least = 0;
  if ((first & 0xE0) == 0xC0) {
    length = 2;
    codePoint = first & 0x1F;
    least = 0x80;
  } else if ((first & 0xF0) == 0xE0) {
    length = 3;
    codePoint = first & 0x0F;
    least = 0x800;
  } else if ((first & 0xF8) == 0xF0) {
    length = 4;
    codePoint = first & 0x07;
    least = 0x10000;
  } else {
    return 0;
  }
  if (at + length > text.size()) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
    codePoint = codePoint << 6 | (byte(at + i) & 0x3F);
  }
  // `least` catches overlong forms: C0 80 decodes to 0, below 0x80.
  if (codePoint < least || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF))
    return 0;
  return length;
}

std::string Latin1ToUtf8(std::string_view latin1) {
  std::string out;
  for (char c : latin1) {
    const auto b = static_cast<uint8_t>(c);
    if (b < 0x80) {
      out += c;
    } else {
      // 0xE9 becomes C3 A9: its top two bits go here, its low six in the next byte.
      out += static_cast<char>(0xC0 | (b >> 6));
      out += static_cast<char>(0x80 | (b & 0x3F));
    }
  }
  return out;
}

bool Utf8ToLatin1(std::string_view utf8, std::string& latin1) {
  std::string out;
  for (size_t at = 0; at < utf8.size();) {
    uint32_t codePoint = 0;
    const size_t length = Utf8SequenceAt(utf8, at, codePoint);
    if (length == 0 || codePoint > 0xFF) return false;
    out += static_cast<char>(codePoint);
    at += length;
  }
  // Assigned only once the whole text has converted, so a refusal leaves the caller's string as it
  // was.
  latin1 = out;
  return true;
}

}  // namespace hart
