/*
 * Checks the conversions between values and their wire bytes: packed six-bit text, floats, 24-bit
 * integers, and the calendar check on dates. Expected bytes are written out by hand where a layout
 * is pinned down. Round trips alone would miss an error that packing and unpacking share.
 */
#include "core/encoding.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace hart {
namespace {

TEST(PackedAsciiTest, KnownPatterns) {
  struct Case {
    const char* text;
    uint8_t packed[3];
  };
  // The codes of "ABCD" are 1, 2, 3, 4: 000001 000010 000011 000100 regroups into 0x04 0x20 0xC4.
  for (const Case& c : {Case{"    ", {0x82, 0x08, 0x20}}, Case{"ABCD", {0x04, 0x20, 0xC4}}}) {
    SCOPED_TRACE(c.text);
    uint8_t packed[3];
    ASSERT_EQ(PackAscii(c.text, 4, packed), 3);
    EXPECT_EQ(0, std::memcmp(packed, c.packed, 3));
    char text[4];
    ASSERT_EQ(UnpackAscii(packed, 3, text), 4);
    EXPECT_EQ(std::string(text, 4), c.text);
  }
}

TEST(PackedAsciiTest, CodeBoundaries) {
  // Codes 0x00, 0x1F, 0x20, 0x3F packed back to back.
  const uint8_t packed[3] = {0x00 << 2 | 0x1F >> 4, (0x1F & 0x0F) << 4 | 0x20 >> 2,
                             (0x20 & 0x03) << 6 | 0x3F};
  char text[4];
  ASSERT_EQ(UnpackAscii(packed, 3, text), 4);
  // Codes below 0x20 come back with 0x40 added, so 0x1F gives 0x5F; from 0x20 up the code is the
  // character itself.
  EXPECT_EQ(text[0], '@');
  EXPECT_EQ(text[1], '\x5F');
  EXPECT_EQ(text[2], ' ');
  EXPECT_EQ(text[3], '?');
}

TEST(PackedAsciiTest, LowerCaseComesBackAsTheSignBelowItsCapital) {
  uint8_t packed[3];
  PackAscii("abc ", 4, packed);
  char text[4];
  UnpackAscii(packed, 3, text);
  // Packing keeps the low six bits: 'a' is 0x61, which leaves 0x21, the '!'.
  EXPECT_EQ(std::string(text, 4), "!\"# ");
}

TEST(PackedAsciiTest, FieldSizesAndLimit) {
  uint8_t packed[201] = {};
  char text[300];
  EXPECT_EQ(UnpackAscii(packed, 6, text), 8);
  EXPECT_EQ(UnpackAscii(packed, 18, text), 24);
  EXPECT_EQ(UnpackAscii(packed, 24, text), 32);
  EXPECT_EQ(UnpackAscii(packed, 200, text), 266);

  std::memset(text, 'x', sizeof text);
  // Above 200 input elements both functions return 255 and leave the output's first element alone.
  // Unpacking cannot yield 255 as a count: 191 bytes give 254 characters and 192 give 256.
  EXPECT_EQ(UnpackAscii(packed, 201, text), 255);
  EXPECT_EQ(text[0], 'x');
  std::memset(packed, 0xAA, sizeof packed);
  EXPECT_EQ(PackAscii(text, 201, packed), 255);
  EXPECT_EQ(packed[0], 0xAA);
}

TEST(PackedAsciiTest, CountsNotAMultipleStayInBounds) {
  // Exactly sized buffers: AddressSanitizer catches any access beyond them.
  for (size_t bytes = 0; bytes <= 31; ++bytes) {
    SCOPED_TRACE(bytes);
    std::vector<uint8_t> packed(bytes, 0xFF);
    // Leftover bits that fill no whole unit are dropped: one byte gives one character, and below,
    // one character gives no byte.
    std::vector<char> text(bytes * 8 / 6);
    EXPECT_EQ(UnpackAscii(packed.data(), bytes, text.data()), bytes * 8 / 6);
  }
  for (size_t chars = 0; chars <= 42; ++chars) {
    SCOPED_TRACE(chars);
    std::vector<char> text(chars, 'Z');
    std::vector<uint8_t> packed(chars * 6 / 8);
    EXPECT_EQ(PackAscii(text.data(), chars, packed.data()), chars * 6 / 8);
  }
}

TEST(PackedAsciiTest, RandomRoundTrips) {
  std::mt19937 rng(42);
  for (int round = 0; round < 1000; ++round) {
    char text[32];
    // These 64 characters map one to one onto the six-bit codes, so the text must return exactly;
    // lower case would not.
    for (char& c : text) c = static_cast<char>(0x20 + rng() % 0x40);  // 0x20..0x5F
    uint8_t packed[24];
    ASSERT_EQ(PackAscii(text, 32, packed), 24);
    char back[32];
    ASSERT_EQ(UnpackAscii(packed, 24, back), 32);
    ASSERT_EQ(0, std::memcmp(text, back, 32));
  }
}

TEST(FloatTest, WireOrder) {
  struct Case {
    float value;
    uint8_t wire[4];
  };
  for (const Case& c : {Case{1.0f, {0x3F, 0x80, 0x00, 0x00}}, Case{-2.5f, {0xC0, 0x20, 0x00, 0x00}},
                        Case{3.98f, {0x40, 0x7E, 0xB8, 0x52}}}) {
    SCOPED_TRACE(c.value);
    uint8_t wire[4];
    FloatToWire(c.value, wire);
    EXPECT_EQ(0, std::memcmp(wire, c.wire, 4));
    EXPECT_EQ(FloatFromWire(c.wire), c.value);
  }
}

TEST(FloatTest, EveryBitPatternPassesUnchanged) {
  // Both infinities, two NaNs and the smallest subnormal. Bytes are compared because a NaN never
  // equals itself.
  for (uint32_t bits : {0x7F800000u, 0xFF800000u, 0x7FC00001u, 0xFFFFFFFFu, 0x00000001u}) {
    const uint8_t wire[4] = {static_cast<uint8_t>(bits >> 24), static_cast<uint8_t>(bits >> 16),
                             static_cast<uint8_t>(bits >> 8), static_cast<uint8_t>(bits)};
    uint8_t back[4];
    FloatToWire(FloatFromWire(wire), back);
    EXPECT_EQ(0, std::memcmp(wire, back, 4)) << std::hex << bits;
  }
}

TEST(CalendarDateTest, OnlyDaysTheCalendarHas) {
  // Years count from kDateYearBase. Year 0 lacks 29 February although year 100 has it, as the
  // century rule gives for 1900 and 2000.
  const struct {
    DeviceDate date;
    bool calendar;
  } cases[] = {
      {{31, 12, 155}, true}, {{1, 1, 0}, true},   {{28, 2, 95}, true},  {{29, 2, 96}, true},
      {{29, 2, 100}, true},  {{29, 2, 0}, false}, {{29, 2, 95}, false}, {{30, 2, 96}, false},
      {{31, 6, 95}, false},  {{0, 1, 95}, false}, {{1, 0, 95}, false},  {{1, 13, 95}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.date.day) + "." + std::to_string(c.date.month) + "." +
                 std::to_string(kDateYearBase + c.date.year));
    EXPECT_EQ(IsCalendarDate(c.date), c.calendar);
  }
}

TEST(Uint24Test, Values) {
  const uint8_t a[3] = {0x01, 0x00, 0x00};
  const uint8_t b[3] = {0xFF, 0xFF, 0xFF};
  // Most significant byte first: 1 * 65536 + 17 * 256 + 112 = 70000.
  const uint8_t c[3] = {0x01, 0x11, 0x70};
  EXPECT_EQ(Uint24FromWire(a), 65536u);
  EXPECT_EQ(Uint24FromWire(b), 16777215u);
  EXPECT_EQ(Uint24FromWire(c), 70000u);
  uint8_t w[3];
  Uint24ToWire(70000, w);
  EXPECT_EQ(0, std::memcmp(w, c, 3));
}

}  // namespace
}  // namespace hart
