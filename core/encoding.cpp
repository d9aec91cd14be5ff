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
    if (byte + 1 < byteCount) window |= packed[byte + 1];
    const uint8_t code = static_cast<uint8_t>((window >> (10 - shift)) & 0x3F);
    text[c] = static_cast<char>((code & 0x20) ? code : code + 0x40);
  }
  return chars;
}

size_t PackAscii(const char* text, size_t charCount, uint8_t* packed) {
  if (charCount > kPackedCountLimit) return kPackedCountRefused;
  const size_t bytes = charCount * 6 / 8;
  if (bytes > 0) std::memset(packed, 0, bytes);
  for (size_t c = 0; c < charCount; ++c) {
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

}  // namespace hart
