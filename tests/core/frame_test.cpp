/*
 * Checks the HART frame functions against hand-written bytes: building requests, finding a reply
 * behind its preambles, checking it and reading an identity from command 0 data. Most reply tests
 * start from GoodReply, a valid frame with one line-error flag per byte, and damage a copy before
 * handing it to CheckReply or CheckLoneFrame. FindReply gives the delimiter's offset, which
 * CheckReply then takes as its starting point, the same sequence TagProbe::JudgeReply uses.
 * CheckReply wants the first fault named, so the damage rows also pin the order of its checks.
 */
#include "core/frame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <vector>

namespace hart {
namespace {

// Ten bytes are 5 preambles, delimiter, address, command, byte count and check byte. Polling
// address 3 goes out as 0x83 because the top bit is set, and the check byte is the XOR from the
// delimiter on: 0x02 ^ 0x83 = 0x81.
TEST(RequestTest, ShortCommand0AtAddress3) {
  uint8_t frame[32];
  const size_t n = BuildShortRequest(frame, sizeof frame, 5, 3, 0, nullptr, 0);
  ASSERT_EQ(n, 10u);
  const uint8_t expected[] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x83, 0x00, 0x00, 0x81};
  EXPECT_EQ(0, std::memcmp(frame, expected, n));
}

// The address keeps the low six bits of the manufacturer and sets the top bit: 0x51 & 0x3F = 0x11,
// then 0x11 | 0x80 = 0x91. The nine bytes after the preambles are delimiter, five address bytes,
// command, byte count and check byte.
TEST(RequestTest, LongCommand1MasksManufacturer) {
  DeviceIdentity id{};
  id.manufacturerId = 0x51;  // masked to 0x11 in the address, kept whole here
  id.deviceType = 0x22;
  id.deviceId[0] = 0x00;
  id.deviceId[1] = 0x01;
  id.deviceId[2] = 0x02;
  uint8_t address[5];
  LongAddress(id, address);
  const uint8_t expectedAddress[] = {0x91, 0x22, 0x00, 0x01, 0x02};
  EXPECT_EQ(0, std::memcmp(address, expectedAddress, 5));
  EXPECT_EQ(id.manufacturerId, 0x51);

  uint8_t frame[100];
  const size_t n = BuildLongRequest(frame, sizeof frame, 20, address, 1, nullptr, 0);
  ASSERT_EQ(n, 20u + 9u);
  EXPECT_EQ(frame[20], 0x82);
  EXPECT_EQ(frame[n - 1], 0x33);
  // XOR over a frame including its own check byte cancels to zero; the preambles stay outside the
  // sum.
  EXPECT_EQ(ComputeChecksum(frame + 20, n - 20), 0);
}

// The frame needs 5 preambles, 4 header bytes, 4 data bytes and a check byte, 14 in all. One byte
// less of room must give length 0, not a truncated frame.
TEST(RequestTest, RefusesFrameThatDoesNotFit) {
  uint8_t frame[14];
  const uint8_t data[4] = {1, 2, 3, 4};
  EXPECT_EQ(BuildShortRequest(frame, 13, 5, 0, 1, data, 4), 0u);
  EXPECT_EQ(BuildShortRequest(frame, sizeof frame, 5, 0, 1, data, 4), 14u);
}

// Counts from 5 to 20 are used as given. Anything outside falls back to 20, also below the range:
// 4 becomes 20, not 5.
TEST(RequestTest, PreambleCountsForAddressedCommands) {
  struct Case {
    uint8_t count;
    uint8_t expected;
  };
  for (Case c : {Case{0, 20}, Case{4, 20}, Case{5, 5}, Case{12, 12}, Case{20, 20}, Case{21, 20},
                 Case{255, 20}}) {
    SCOPED_TRACE(int{c.count});
    EXPECT_EQ(RequestPreambles(c.count), c.expected);
  }
}

// A null pointer is allowed when the length is 0. The line errors of several bytes are ORed
// together, 0x04 | 0x08 = 0x0C, and flags beyond the count given are left out.
TEST(ChecksumTest, EmptyAndLineErrors) {
  EXPECT_EQ(ComputeChecksum(nullptr, 0), 0);
  const uint8_t flags[] = {0x00, 0x04, 0x00, 0x08};
  EXPECT_EQ(CollectLineErrors(flags, 4), 0x0C);
  EXPECT_EQ(CollectLineErrors(flags, 1), 0);
}

TEST(FindReplyTest, NeedsTwoPreamblesBeforeTheDelimiter) {
  const uint8_t one[] = {0x00, 0xFF, 0x86, 0x91};
  EXPECT_EQ(FindReply(one, sizeof one, 0x86), -1);
  const uint8_t three[] = {0x00, 0xFF, 0xFF, 0xFF, 0x86, 0x91};
  // The result is the index of the delimiter itself, not of the first preamble.
  EXPECT_EQ(FindReply(three, sizeof three, 0x86), 4);
  // The delimiter must lie within the bytes given.
  EXPECT_EQ(FindReply(three, 4, 0x86), -1);
  EXPECT_EQ(FindReply(three, 0, 0x86), -1);
}

// A good long-frame reply to command 1 from address 91 22 00 01 02 with data
// 0C 41 20 00 00, preceded by two preambles.
struct GoodReply {
  // Offsets the damage rows rely on: preambles 0 and 1, delimiter 2, address 3 to 7, command 8,
  // byte count 9, response code 10, status 11, data from 12, check byte last. The byte count
  // includes the response code and status, so the default 7 leaves 5 data bytes, counting up from
  // 0x0C, and 18 bytes in all.
  std::vector<uint8_t> bytes;
  std::vector<uint8_t> flags;
  GoodReply(uint8_t byteCount = 7, uint8_t responseCode = 0) {
    bytes = {0xFF, 0xFF, 0x86, 0x91, 0x22, 0x00, 0x01, 0x02, 0x01, byteCount, responseCode, 0x00};
    for (int i = 0; i + 2 < byteCount; ++i) bytes.push_back(static_cast<uint8_t>(0x0C + i));
    // Computed last, over everything from the delimiter on, so a changed byte count or response
    // code still gives a valid frame.
    bytes.push_back(ComputeChecksum(bytes.data() + 2, bytes.size() - 2));
    flags.assign(bytes.size(), 0);
  }
};
const uint8_t kAddress[] = {0x91, 0x22, 0x00, 0x01, 0x02};

TEST(CheckReplyTest, AcceptsGoodReplyAndGivesLayout) {
  GoodReply r;
  ResponseFrame layout;
  ASSERT_EQ(
      CheckReply(r.bytes.data(), r.flags.data(), r.bytes.size(), 2, kAddress, 5, 1, 60, &layout),
      ReplyCheck::kOk);
  // The data offset counts from the start of the buffer, preambles included, while the frame
  // length counts from the delimiter: 18 - 2 = 16.
  EXPECT_EQ(layout.dataOffset, 12u);
  EXPECT_EQ(layout.dataLength, 5u);
  EXPECT_EQ(layout.frameLength, r.bytes.size() - 2);
}

// One named fault per row: take the good reply, damage it one way, expect the
// named rejection.
TEST(CheckReplyTest, EachDamageIsRejectedByItsCheck) {
  struct Case {
    const char* name;
    std::function<void(GoodReply&)> damage;
    ReplyCheck expected;
    // Room for data, which is checked before the frame's length. The row with byte count 200
    // therefore raises it to 250: its 198 data bytes would exceed 60 and give kBadByteCount before
    // kCutShort could be reached.
    size_t capacity = 60;
  };
  const std::vector<Case> cases = {
      {"burst bit set is fine",
       [](GoodReply& r) {
         r.bytes[3] = 0xD1;
         // Flips the same bit in the check byte as in the address, 0x91 to 0xD1, so the XOR still
         // holds and the row tests the address comparison alone.
         r.bytes.back() ^= 0x40;
       },
       ReplyCheck::kOk},
      {"cut after address", [](GoodReply& r) { r.bytes.resize(7); }, ReplyCheck::kTooShort},
      {"first address byte", [](GoodReply& r) { r.bytes[3] = 0x92; }, ReplyCheck::kAddressMismatch},
      {"last address byte", [](GoodReply& r) { r.bytes[7] = 0x05; }, ReplyCheck::kAddressMismatch},
      {"command echo", [](GoodReply& r) { r.bytes[8] = 0x02; }, ReplyCheck::kCommandMismatch},
      {"no byte count", [](GoodReply& r) { r.bytes.resize(9); }, ReplyCheck::kBadByteCount},
      {"byte count 1", [](GoodReply& r) { r.bytes[9] = 1; }, ReplyCheck::kBadByteCount},
      {"byte count 0", [](GoodReply& r) { r.bytes[9] = 0; }, ReplyCheck::kBadByteCount},
      {"data above capacity", [](GoodReply&) {}, ReplyCheck::kBadByteCount, 4},
      {"check byte missing", [](GoodReply& r) { r.bytes.pop_back(); }, ReplyCheck::kCutShort},
      {"byte count past the end", [](GoodReply& r) { r.bytes[9] = 200; }, ReplyCheck::kCutShort,
       250},
      {"one data bit", [](GoodReply& r) { r.bytes[13] ^= 0x01; }, ReplyCheck::kBadChecksum},
      {"parity on the check byte", [](GoodReply& r) { r.flags.back() = kParityError; },
       ReplyCheck::kLineError},
      {"framing on the delimiter", [](GoodReply& r) { r.flags[2] = kFramingError; },
       ReplyCheck::kLineError},
      {"parity on a preamble is fine", [](GoodReply& r) { r.flags[0] = kParityError; },
       ReplyCheck::kOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GoodReply r;
    c.damage(r);
    // Damage may shorten the bytes; the flags must keep the same length, one per byte.
    r.flags.resize(r.bytes.size());
    EXPECT_EQ(CheckReply(r.bytes.data(), r.flags.data(), r.bytes.size(), 2, kAddress, 5, 1,
                         c.capacity, nullptr),
              c.expected);
  }
}

// With no data even a capacity of 0 is enough. A nonzero response code does not fail the check; it
// is handed out for the caller to judge, as JudgeReply does.
TEST(CheckReplyTest, ByteCountTwoCarriesStatusOnly) {
  GoodReply r(2, 0x40);
  ResponseFrame layout;
  ASSERT_EQ(
      CheckReply(r.bytes.data(), r.flags.data(), r.bytes.size(), 2, kAddress, 5, 1, 0, &layout),
      ReplyCheck::kOk);
  EXPECT_EQ(layout.dataLength, 0u);
  EXPECT_EQ(layout.responseCode, 0x40);
}

// Seeded random damage never reads outside the bytes given (run under
// AddressSanitizer) and a reply cut anywhere is never accepted.
TEST(CheckReplyTest, CutAnywhereIsNeverAccepted) {
  std::mt19937 rng(1234);
  for (int round = 0; round < 2000; ++round) {
    GoodReply r(static_cast<uint8_t>(2 + rng() % 30));
    // The cut is always below the full size, so at least the check byte is lost.
    const size_t cut = rng() % r.bytes.size();
    std::vector<uint8_t> bytes(r.bytes.begin(), r.bytes.begin() + static_cast<long>(cut));
    std::vector<uint8_t> flags(bytes.size(), 0);
    if (!bytes.empty() && rng() % 2) bytes[rng() % bytes.size()] = static_cast<uint8_t>(rng());
    const long d = FindReply(bytes.data(), bytes.size(), kLongReplyDelimiter);
    // A cut that leaves no delimiter after two preambles gives CheckReply nothing to start from.
    if (d < 0) continue;
    EXPECT_NE(CheckReply(bytes.data(), flags.data(), bytes.size(), static_cast<size_t>(d), kAddress,
                         5, 1, 60, nullptr),
              ReplyCheck::kOk);
  }
}

// Bytes that come as a frame on their own must be exactly the frame
// awaited: its delimiter first, its byte count ending at the last byte.
// What lies inside its data is never looked at.
TEST(LoneFrameTest, ExactlyOneFrameWithTheDelimiterAwaited) {
  GoodReply good;  // FF FF, then a long reply with 5 data bytes
  const std::vector<uint8_t> frame(good.bytes.begin() + 2, good.bytes.end());
  // A short reply whose data hold FF FF and the whole long reply.
  std::vector<uint8_t> hiding = {0x06, 0x80, 0x01, 0};
  hiding.insert(hiding.end(), good.bytes.begin(), good.bytes.end());
  // The byte count covers the 18 bytes of the inner reply: 22 - 4 = 18. It must be set before the
  // check byte is computed over it.
  hiding[3] = static_cast<uint8_t>(hiding.size() - 4);
  hiding.push_back(ComputeChecksum(hiding.data(), hiding.size()));
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    uint8_t awaited;
    LoneFrame verdict;
    const char* text;
  };
  // The check byte is left as it was. A frame changed to 0x81 still counts as kWhole, so
  // CheckLoneFrame goes by delimiter and length and leaves the checksum to CheckReply.
  auto with = [&frame](size_t at, uint8_t value) {
    std::vector<uint8_t> b = frame;
    b[at] = value;
    return b;
  };
  std::vector<uint8_t> twice = frame;
  twice.insert(twice.end(), frame.begin(), frame.end());
  const Case cases[] = {
      {"the long reply", frame, 0x86, LoneFrame::kWhole, ""},
      {"a burst frame where one is awaited", with(0, 0x81), 0x81, LoneFrame::kWhole, ""},
      {"nothing", {}, 0x86, LoneFrame::kEmpty, "no frame at all where 0x86 is awaited"},
      {"a short reply hiding a long one", hiding, 0x86, LoneFrame::kOtherDelimiter,
       "a short reply (delimiter 0x06) where 0x86 is awaited"},
      {"a master's long frame", with(0, 0x82), 0x86, LoneFrame::kOtherDelimiter,
       "a master's long frame (delimiter 0x82) where 0x86 is awaited"},
      {"a master's short frame",
       {0x02, 0x80, 0x00, 0x00, 0x82},
       0x06,
       LoneFrame::kOtherDelimiter,
       "a master's short frame (delimiter 0x02) where 0x06 is awaited"},
      {"a burst frame", with(0, 0x81), 0x86, LoneFrame::kOtherDelimiter,
       "a long burst frame (delimiter 0x81) where 0x86 is awaited"},
      {"a preamble first", with(0, 0xFF), 0x86, LoneFrame::kOtherDelimiter,
       "0xff first, no frame's delimiter, where 0x86 is awaited"},
      {"one byte short", std::vector<uint8_t>(frame.begin(), frame.end() - 1), 0x86,
       LoneFrame::kCutShort, "15 bytes whose frame's byte count makes 16: cut short"},
      {"cut before the byte count", std::vector<uint8_t>(frame.begin(), frame.begin() + 7), 0x86,
       LoneFrame::kCutShort, "7 bytes whose frame's byte count is not in them"},
      {"a second frame after the first", twice, 0x86, LoneFrame::kBytesAfter,
       "32 bytes whose frame's byte count makes 16: more after its check byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CheckLoneFrame(c.bytes.data(), c.bytes.size(), c.awaited), c.verdict);
    EXPECT_EQ(LoneFrameText(c.verdict, c.bytes.data(), c.bytes.size(), c.awaited), c.text);
  }
  EXPECT_EQ(ReplyDelimiterFor(kShortRequestDelimiter), kShortReplyDelimiter);
  EXPECT_EQ(ReplyDelimiterFor(kLongRequestDelimiter), kLongReplyDelimiter);
}

// Manufacturer and device type are data bytes 1 and 2, the device id bytes 9 to 11.
// TagProbe::IdentifyDevice reads the same bytes from the frame at 7, 8 and 15 to 17, as data begin
// at offset 6 in a short reply.
TEST(IdentityTest, FromCommand0Data) {
  const uint8_t data[12] = {254, 0x26, 0x05, 5, 5, 1, 3, 0x21, 0x00, 0x0A, 0x0B, 0x0C};
  const DeviceIdentity id = IdentityFromCommand0(data);
  EXPECT_EQ(id.preambleCount, 5);
  EXPECT_EQ(id.manufacturerId, 0x26);
  EXPECT_EQ(id.deviceType, 0x05);
  EXPECT_EQ(id.deviceId[0], 0x0A);
  EXPECT_EQ(id.deviceId[2], 0x0C);
  EXPECT_EQ(id.softwareRevision, 3);
  EXPECT_EQ(id.hardwareRevision, 0x21);
  EXPECT_EQ(id.flags, 0x00);
}

// A character is 11 bits at 1200 baud, 9166.67 us, truncated to 9166. Twelve must give exactly
// 110000, so the rounding comes after the multiplication; 12 x 9166 would be 109992.
TEST(WireTest, CharacterTime) {
  EXPECT_EQ(WireTimeUs(1), 9166u);
  EXPECT_EQ(WireTimeUs(12), 110000u);
}

}  // namespace
}  // namespace hart
