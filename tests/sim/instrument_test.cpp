/*
 * Checks the replies of a simulated instrument at the level of bytes on the wire. A test builds a
 * request frame, the fixture feeds it in one character at a time while moving a simulated clock,
 * and the completed reply is kept for the test to take apart. The instrument and the clock live as
 * long as the test, so a later request sees what earlier ones changed, such as the cold start
 * flag.
 */
#include "sim/instrument.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/encoding.h"
#include "core/frame.h"
#include "sim/commands.h"

namespace hart::sim {
namespace {

constexpr uint64_t kCharUs = WireTimeUs(1);

std::vector<uint8_t> Bytes(std::initializer_list<int> values) {
  std::vector<uint8_t> out;
  for (int v : values) out.push_back(static_cast<uint8_t>(v));
  return out;
}

// Feeds characters to one instrument, one character time apart, and keeps the
// reply (if any) that the last of them completed.
class InstrumentFixture : public ::testing::Test {
 protected:
  explicit InstrumentFixture(InstrumentConfig config = StillConfig()) : instrument_(config) {}

  // With no amplitude the primary variable stands still, so values can be compared exactly
  // whatever the clock says. It is static because the constructor's default argument calls it
  // before there is an object.
  static InstrumentConfig StillConfig() {
    InstrumentConfig config;
    config.pvAmplitude = 0;
    config.tag = "PT-101";
    return config;
  }

  // Returns the number of replies produced while hearing `bytes`.
  int Feed(const std::vector<uint8_t>& bytes, const std::vector<uint8_t>& flags = {}) {
    int replies = 0;
    for (size_t i = 0; i < bytes.size(); ++i) {
      nowUs_ += kCharUs;
      std::vector<uint8_t> reply;
      if (instrument_.HearByte(bytes[i], i < flags.size() ? flags[i] : 0, nowUs_, reply)) {
        ++replies;
        reply_ = reply;
      }
    }
    return replies;
  }

  std::vector<uint8_t> LongRequest(uint8_t command, const std::vector<uint8_t>& data = {},
                                   uint8_t preambles = 5) {
    const InstrumentConfig& k = instrument_.Config();
    const uint8_t address[5] = {static_cast<uint8_t>(0x80 | (k.manufacturerId & 0x3F)),
                                k.deviceType, k.deviceId[0], k.deviceId[1], k.deviceId[2]};
    // Delimiter, five address bytes, command and byte count make 8, and the check byte 1; the
    // frame is then cut to the length the builder returns.
    std::vector<uint8_t> out(preambles + 8 + data.size() + 1);
    out.resize(BuildLongRequest(out.data(), out.size(), preambles, address, command, data.data(),
                                static_cast<uint8_t>(data.size())));
    return out;
  }

  static std::vector<uint8_t> ShortRequest(uint8_t pollingAddress, uint8_t command = 0,
                                           uint8_t preambles = 5) {
    std::vector<uint8_t> out(preambles + 5);
    out.resize(
        BuildShortRequest(out.data(), out.size(), preambles, pollingAddress, command, nullptr, 0));
    return out;
  }

  // Sends a long request and returns its reply's response code; the reply's
  // data go to `data`.
  uint8_t Ask(uint8_t command, const std::vector<uint8_t>& request = {},
              std::vector<uint8_t>* data = nullptr) {
    reply_.clear();
    EXPECT_EQ(Feed(LongRequest(command, request)), 1) << "command " << int{command};
    // A missing or stunted reply gives 0xFF, and `data` is left as it was.
    if (reply_.size() < 5 + 1 + 5 + 4) return 0xFF;
    const size_t d = instrument_.Config().replyPreambles;
    const uint8_t byteCount = reply_[d + 7];
    if (data != nullptr) data->assign(reply_.begin() + d + 10, reply_.end() - 1);
    // The byte count covers the response code and status as well as the data. For command 13 with
    // 5 preambles it is 2 + 21 = 23, and the whole reply 5 + 8 + 23 + 1 = 37 bytes.
    EXPECT_EQ(reply_.size(), d + 8 + byteCount + 1);
    return reply_[d + 8];
  }
  uint8_t Status() const { return reply_[instrument_.Config().replyPreambles + 9]; }

  Instrument instrument_;
  uint64_t nowUs_ = 1'000'000;
  std::vector<uint8_t> reply_;
};

TEST_F(InstrumentFixture, Command0ShortFrameByteExact) {
  ASSERT_EQ(Feed(ShortRequest(0)), 1);
  std::vector<uint8_t> expected = Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x06, 0x80, 0x00, 14, 0,
                                         0x20, 254, 0x26, 0x05, 5, 5, 1, 3, 2, 0, 1, 2, 3});
  // The check byte is computed from the delimiter on; the five preambles are not part of it.
  expected.push_back(ComputeChecksum(expected.data() + 5, expected.size() - 5));
  EXPECT_EQ(reply_, expected);
  // Cold start rode on that reply and is gone from the next one.
  ASSERT_EQ(Feed(ShortRequest(0)), 1);
  EXPECT_EQ(reply_[10], 0x00);
}

TEST_F(InstrumentFixture, Command13TagDescriptorDate) {
  std::vector<uint8_t> data;
  ASSERT_EQ(Ask(13, {}, &data), 0);
  ASSERT_EQ(data.size(), 21u);
  char text[24];
  // Packed text holds four characters in three bytes: 18 bytes give the 8 of the tag and the 16 of
  // the descriptor.
  ASSERT_EQ(UnpackAscii(data.data(), 18, text), 24u);
  EXPECT_EQ(std::string(text, 8), "PT-101  ");
  EXPECT_EQ(std::string(text + 8, 16), "SIMULATED XMTR  ");
  EXPECT_EQ(data[18], 1);
  EXPECT_EQ(data[19], 1);
  EXPECT_EQ(data[20], 95);
}

TEST_F(InstrumentFixture, Command3FourVariables) {
  std::vector<uint8_t> data;
  ASSERT_EQ(Ask(3, {}, &data), 0);
  ASSERT_EQ(data.size(), 24u);
  EXPECT_FLOAT_EQ(FloatFromWire(data.data()), 12.0f);  // 50 of 0..100
  EXPECT_EQ(data[4], 12);
  EXPECT_FLOAT_EQ(FloatFromWire(data.data() + 5), 50.0f);
}

}  // namespace
}  // namespace hart::sim
