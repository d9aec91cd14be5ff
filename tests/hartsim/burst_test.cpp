// Burst mode: the commands that configure it, the burst frames an
// instrument sends unasked, and when a line lets them go out.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/encoding.h"
#include "core/frame.h"
#include "core/status_codes.h"
#include "hartsim/line_server.h"
#include "simulated_instruments/instrument.h"
#include "tests/simulated_instruments/instrument_fixture.h"

namespace hart::sim {
namespace {

std::vector<uint8_t> TimeUnits(uint32_t ms) {
  const uint32_t units = ms * 32;
  return Bytes({static_cast<int>(units >> 24), static_cast<int>((units >> 16) & 0xFF),
                static_cast<int>((units >> 8) & 0xFF), static_cast<int>(units & 0xFF)});
}

// A frame as an instrument sends it: where its parts are.
struct Frame {
  size_t delimiterAt;
  uint8_t delimiter, firstAddressByte, command, rc, status;
  std::vector<uint8_t> data;
  bool checkByteRight;
};
Frame Parse(const std::vector<uint8_t>& bytes) {
  size_t d = 0;
  while (d < bytes.size() && bytes[d] == kPreamble) ++d;
  Frame f{};
  f.delimiterAt = d;
  f.delimiter = bytes.at(d);
  const size_t addressSize = (f.delimiter & 0x80) != 0 ? 5 : 1;
  f.firstAddressByte = bytes.at(d + 1);
  f.command = bytes.at(d + 1 + addressSize);
  const uint8_t count = bytes.at(d + 2 + addressSize);
  f.rc = bytes.at(d + 3 + addressSize);
  f.status = bytes.at(d + 4 + addressSize);
  f.data.assign(bytes.begin() + static_cast<long>(d + 5 + addressSize),
                bytes.begin() + static_cast<long>(d + 3 + addressSize + count));
  f.checkByteRight = bytes.size() == d + 4 + addressSize + count &&
                     ComputeChecksum(bytes.data() + d, bytes.size() - d) == 0;
  return f;
}

class BurstCommands : public CommandFixture {
 protected:
  BurstCommands() {
    InstrumentConfig config = StillConfig();
    config.universalRevision = 7;
    Use(config);
  }
};

TEST_F(BurstCommands, ConfiguredThenSentAtItsPeriod) {
  std::vector<uint8_t> data;
  EXPECT_EQ(instrument_.BurstDueUs(), kNoBurst);
  ASSERT_EQ(Ask(108, {3, 0}, &data), 0);
  EXPECT_EQ(data, Bytes({3, 0}));
  std::vector<uint8_t> period = {0};
  for (uint32_t ms : {2000u, 4000u}) {
    const std::vector<uint8_t> t = TimeUnits(ms);
    period.insert(period.end(), t.begin(), t.end());
  }
  ASSERT_EQ(Ask(103, period, &data), 0);
  EXPECT_EQ(data, period);
  ASSERT_EQ(Ask(109, {1, 0}, &data), 0);
  const uint64_t onUs = nowUs_;
  EXPECT_EQ(instrument_.BurstDueUs(), onUs + 2'000'000);
  // Every reply now carries the burst-mode bit.
  ASSERT_EQ(Ask(13), 0);
  EXPECT_EQ(reply_[6], 0xA6 | kBurstModeBit);

  std::vector<uint8_t> frame;
  EXPECT_FALSE(instrument_.TakeBurst(onUs + 1'999'999, frame));
  bool primary = true;
  for (int burst = 0; burst < 3; ++burst) {
    SCOPED_TRACE(burst);
    const uint64_t dueUs = instrument_.BurstDueUs();
    EXPECT_EQ(dueUs, onUs + 2'000'000 * (burst + 1));
    ASSERT_TRUE(instrument_.TakeBurst(dueUs, frame));
    const Frame f = Parse(frame);
    EXPECT_EQ(f.delimiterAt, 5u);
    EXPECT_EQ(f.delimiter, kLongBurstDelimiter);
    // The burst bit, and the primary and the secondary master in turn.
    EXPECT_EQ(f.firstAddressByte, (primary ? 0x80 : 0x00) | kBurstModeBit | 0x26);
    EXPECT_EQ(f.command, 3);
    EXPECT_EQ(f.rc, 0);
    EXPECT_EQ(f.data.size(), 24u);
    EXPECT_FLOAT_EQ(FloatFromWire(f.data.data() + 5), 50.0f);
    EXPECT_TRUE(f.checkByteRight);
    primary = !primary;
  }
  // A late burst does not try to catch up: the next is a period later.
  const uint64_t lateUs = instrument_.BurstDueUs() + 5'000'000;
  ASSERT_TRUE(instrument_.TakeBurst(lateUs, frame));
  EXPECT_EQ(instrument_.BurstDueUs(), lateUs + 2'000'000);

  // Command 105 reads the configuration back.
  ASSERT_EQ(Ask(105, {0}, &data), 0);
  ASSERT_EQ(data.size(), 29u);
  EXPECT_EQ(data[0], 1);
  EXPECT_EQ(data[1], 3);
  EXPECT_EQ(std::vector<uint8_t>(data.begin() + 14, data.begin() + 22),
            std::vector<uint8_t>(period.begin() + 1, period.end()));

  ASSERT_EQ(Ask(109, {0, 0}), 0);
  EXPECT_EQ(instrument_.BurstDueUs(), kNoBurst);
  ASSERT_EQ(Ask(13), 0);
  EXPECT_EQ(reply_[6], 0xA6);
}

TEST_F(BurstCommands, RefusalsAndAdjustments) {
  struct Case {
    const char* name;
    uint8_t revision;
    uint8_t command;
    std::vector<uint8_t> request;
    uint8_t rc;
  };
  std::vector<uint8_t> tooFast = {0};
  for (uint32_t ms : {100u, 100u}) {
    const std::vector<uint8_t> t = TimeUnits(ms);
    tooFast.insert(tooFast.end(), t.begin(), t.end());
  }
  std::vector<uint8_t> otherMessage = tooFast;
  otherMessage[0] = 1;
  const Case cases[] = {
      {"period below half a second", 7, 103, tooFast, kRcUpdateTimesAdjusted},
      {"burst message 1", 7, 103, otherMessage, kRcInvalidBurstMessage},
      {"command 13 cannot burst", 7, 108, {13, 0}, kRcInvalidSelection},
      {"command 9 bursts from revision 6", 5, 108, {9}, kRcInvalidSelection},
      {"control code 2", 7, 109, {2, 0}, kRcInvalidSelection},
      {"command 103 came with revision 7", 6, 103, tooFast, kRcNotImplemented},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstrumentConfig config = StillConfig();
    config.universalRevision = c.revision;
    Use(config);
    std::vector<uint8_t> data;
    EXPECT_EQ(Ask(c.command, c.request, &data), c.rc);
    if (c.rc == kRcUpdateTimesAdjusted) {
      EXPECT_EQ(data, Bytes({0, 0, 0, 0x3E, 0x80, 0, 0, 0x3E, 0x80}));  // 500 ms
    }
  }
  // Revision 5 and 6 read a shorter configuration.
  InstrumentConfig config = StillConfig();
  config.universalRevision = 5;
  config.burstMode = true;
  Use(config);
  std::vector<uint8_t> data;
  ASSERT_EQ(Ask(105, {}, &data), 0);
  EXPECT_EQ(data, Bytes({1, 1, 0, 1, 2, 3}));
  // Write protection covers the burst configuration.
  Live().writeProtected = true;
  EXPECT_EQ(Ask(109, {0}), kRcWriteProtected);
}

// A burst of command 9 carries the device variables of the burst slots.
TEST(BurstFrames, Command9CarriesTheBurstSlots) {
  InstrumentConfig config;
  config.universalRevision = 7;
  config.burstMode = true;
  config.burstCommand = 9;
  config.pvAmplitude = 0;
  Instrument instrument(config);
  EXPECT_EQ(instrument.BurstDueUs(), 1'000'000u);
  std::vector<uint8_t> frame;
  ASSERT_TRUE(instrument.TakeBurst(1'000'000, frame));
  const Frame f = Parse(frame);
  EXPECT_EQ(f.command, 9);
  ASSERT_EQ(f.data.size(), 1u + 4 * 8 + 4);
  for (size_t slot = 0; slot < 4; ++slot) EXPECT_EQ(f.data[1 + 8 * slot], slot);
}

// On hartsim's line a burst goes out at its due time when the line is
// free, and waits for the end of a transaction that is under way.
class BurstingLine : public ::testing::Test {
 protected:
  BurstingLine() {
    InstrumentConfig bursting;
    bursting.burstMode = true;
    bursting.burstPeriodMs = 1000;
    bursting.turnaroundUs = 20'000;
    bursting.pvAmplitude = 0;
    loop_.Add(bursting);
  }
  std::vector<uint8_t> Command0() {
    uint8_t frame[16];
    return std::vector<uint8_t>(
        frame, frame + BuildShortRequest(frame, sizeof frame, 5, 0, 0, nullptr, 0));
  }
  InstrumentLoop loop_;
  LineServer server_{loop_};
};

TEST_F(BurstingLine, BurstOnTimeWhenFreeAfterTheTransactionWhenNot) {
  // Nothing heard yet: the first burst goes out at one second.
  EXPECT_EQ(server_.NextDueUs(), 1'000'000 + kCharUs);
  std::vector<uint8_t> out;
  server_.TakeDue(1'000'000 + kCharUs, out);
  EXPECT_EQ(out.size(), 1u);
  server_.TakeDue(1'500'000, out);
  EXPECT_EQ(server_.BurstsSent(), 1u);
  EXPECT_EQ(Parse(out).delimiter, kLongBurstDelimiter);
  EXPECT_TRUE(Parse(out).checkByteRight);

  // A request read just before the next burst is due: its reply goes first,
  // and the burst follows two character times after the reply.
  const std::vector<uint8_t> request = Command0();
  server_.Receive(request.data(), request.size(), 2'000'000 - WireTimeUs(5));
  const uint64_t replyStartUs = 2'000'000 - WireTimeUs(5) + WireTimeUs(10) + 20'000;
  out.clear();
  server_.TakeDue(replyStartUs + WireTimeUs(24), out);
  ASSERT_EQ(out.size(), 24u);
  EXPECT_EQ(Parse(out).delimiter, kShortReplyDelimiter);
  EXPECT_EQ(server_.NextDueUs(), replyStartUs + WireTimeUs(24) + WireTimeUs(2) + kCharUs);
  out.clear();
  server_.TakeDue(3'000'000 - 1, out);
  EXPECT_EQ(Parse(out).delimiter, kLongBurstDelimiter);
  EXPECT_EQ(server_.BurstsSent(), 2u);
  // The period runs from when the burst was due, not from when it went out.
  EXPECT_EQ(server_.NextDueUs(), 3'000'000 + kCharUs);
}

TEST_F(BurstingLine, RequestDuringABurstIsNotHeard) {
  std::vector<uint8_t> out;
  server_.TakeDue(1'000'000 + kCharUs, out);
  ASSERT_EQ(server_.BurstsSent(), 1u);
  const std::vector<uint8_t> request = Command0();
  server_.Receive(request.data(), request.size(), 1'000'000 + WireTimeUs(3));
  EXPECT_EQ(server_.RepliesSent(), 0u);
}

}  // namespace
}  // namespace hart::sim
