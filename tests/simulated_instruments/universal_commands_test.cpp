// The commands a modern instrument answers besides the master's: finds by
// tag and long tag, the long tag, device variables with status, additional
// device status and polling addresses up to 63.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "core/encoding.h"
#include "core/frame.h"
#include "core/status_codes.h"
#include "simulated_instruments/commands.h"
#include "simulated_instruments/instrument.h"
#include "tests/simulated_instruments/instrument_fixture.h"

namespace hart::sim {
namespace {

constexpr uint8_t kBroadcast[5] = {0x80, 0, 0, 0, 0};

std::vector<uint8_t> PackedTag(const std::string& tag) {
  std::string padded = tag;
  padded.resize(kTagChars, ' ');
  uint8_t packed[kTagBytes];
  PackAscii(padded.data(), kTagChars, packed);
  return std::vector<uint8_t>(packed, packed + kTagBytes);
}

std::vector<uint8_t> LongTag(const std::string& text) {
  std::vector<uint8_t> out(text.begin(), text.end());
  out.resize(kLongTagBytes, 0);
  return out;
}

class ModernInstrument : public CommandFixture {
 protected:
  ModernInstrument() { Use(Config(7)); }

  static InstrumentConfig Config(uint8_t revision) {
    InstrumentConfig config = StillConfig();
    config.universalRevision = revision;
    // Latin-1: a u with diaeresis and a slashed O.
    config.longTag =
        "K\xFC"
        "HLER \xD8 7 OUTLET";
    return config;
  }

  // Data of the last reply (after the status bytes, before the check byte).
  std::vector<uint8_t> ReplyData() const {
    const size_t d = instrument_.Config().replyPreambles;
    return std::vector<uint8_t>(reply_.begin() + static_cast<long>(d) + 10, reply_.end() - 1);
  }
};

// Commands 11 and 21 find an instrument by its tag or long tag, at the
// broadcast address or its own; an instrument whose tag differs stays
// silent, and the broadcast address reaches no other command.
TEST_F(ModernInstrument, FindByTagAndLongTag) {
  const uint8_t own[5] = {0xA6, 0x05, 0x01, 0x02, 0x03};
  struct Case {
    const char* name;
    const uint8_t (&address)[5];
    uint8_t command;
    std::vector<uint8_t> data;
    bool answers;
  };
  const Case cases[] = {
      {"tag at broadcast", kBroadcast, 11, PackedTag("PT-101"), true},
      {"tag at own address", own, 11, PackedTag("PT-101"), true},
      {"other tag", kBroadcast, 11, PackedTag("PT-102"), false},
      {"long tag at broadcast", kBroadcast, 21, LongTag(Config(7).longTag), true},
      {"long tag cut short", kBroadcast, 21, LongTag("K\xFCHLER"), false},
      {"other command at broadcast", kBroadcast, 13, {}, false},
  };
  std::vector<uint8_t> identity;
  ASSERT_EQ(Ask(0, {}, &identity), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reply_.clear();
    ASSERT_EQ(Feed(LongRequestTo(c.address, c.command, c.data)), c.answers ? 1 : 0);
    if (!c.answers) continue;
    // The identity of command 0, and the address echoed as it was sent.
    EXPECT_EQ(ReplyData(), identity);
    EXPECT_EQ(reply_[6], c.address[0]);
    EXPECT_EQ(reply_[7], c.address[1]);
  }
}

TEST_F(ModernInstrument, LongTagReadWrittenAndOnlyFromRevision6) {
  std::vector<uint8_t> data;
  ASSERT_EQ(Ask(20, {}, &data), 0);
  EXPECT_EQ(data, LongTag(Config(7).longTag));
  const std::vector<uint8_t> written = LongTag("REACTOR 2 \"A\", OUTLET");
  ASSERT_EQ(Ask(22, written, &data), 0);
  EXPECT_EQ(data, written);
  EXPECT_NE(Status() & kStatusConfigChanged, 0);
  ASSERT_EQ(Ask(20, {}, &data), 0);
  EXPECT_EQ(data, written);
  EXPECT_EQ(Feed(LongRequestTo(kBroadcast, 21, written)), 1);
  EXPECT_EQ(Ask(22, std::vector<uint8_t>(31, 'A')), kRcTooFewBytes);
  Live().writeProtected = true;
  EXPECT_EQ(Ask(22, LongTag("X")), kRcWriteProtected);

  for (uint8_t revision : {uint8_t{5}, uint8_t{6}}) {
    SCOPED_TRACE(int{revision});
    Use(Config(revision));
    EXPECT_EQ(Ask(20), revision >= 6 ? kRcSuccess : kRcNotImplemented);
    // Revision 6 stays silent for a long tag not its own; revision 5 does
    // not know the command.
    EXPECT_EQ(Feed(LongRequest(21, LongTag("X"))), revision >= 6 ? 0 : 1);
  }
}

// Command 9: one slot of eight bytes per device variable asked for, the
// extended device status first and, from revision 7, a time stamp last.
TEST_F(ModernInstrument, DeviceVariablesWithStatus) {
  std::vector<uint8_t> data;
  // The primary variable, the loop current, the second dynamic variable, and
  // a variable the instrument does not have.
  ASSERT_EQ(Ask(9, {0, 244, 246, 7}, &data), 0);
  ASSERT_EQ(data.size(), 1u + 4 * 8 + 4);
  EXPECT_EQ(data[0], 0x00);
  struct Slot {
    uint8_t code, classification, units;
    float value;
    uint8_t status;
  };
  const Slot expected[] = {{0, 65, 12, 50.0f, 0xC0},
                           {244, 84, 39, 12.0f, 0xC0},
                           {246, 64, 32, 23.5f, 0xC0},
                           {7, 0, 250, NAN, 0x30}};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const uint8_t* slot = data.data() + 1 + 8 * i;
    EXPECT_EQ(slot[0], expected[i].code);
    EXPECT_EQ(slot[1], expected[i].classification);
    EXPECT_EQ(slot[2], expected[i].units);
    if (std::isnan(expected[i].value)) {
      EXPECT_TRUE(std::isnan(FloatFromWire(slot + 3)));
    } else {
      EXPECT_FLOAT_EQ(FloatFromWire(slot + 3), expected[i].value);
    }
    EXPECT_EQ(slot[7], expected[i].status);
  }

  // In fixed current mode the loop current is fixed and constant.
  ASSERT_EQ(Ask(40, Float(8.0f)), 0);
  ASSERT_EQ(Ask(9, {244}, &data), 0);
  EXPECT_FLOAT_EQ(FloatFromWire(data.data() + 4), 8.0f);
  EXPECT_EQ(data[8], 0xB0);
  ASSERT_EQ(Ask(40, Float(0.0f)), 0);

  // More slots than the revision has: the first ones, and warning 30.
  Use(Config(6));
  ASSERT_EQ(Ask(9, {0, 1, 2, 3, 0}, &data), kRcResponseTruncated);
  EXPECT_EQ(data.size(), 1u + 4 * 8);
  Use(Config(5));
  EXPECT_EQ(Ask(9, {0}), kRcNotImplemented);

  // A primary variable beyond the sensor: poor accuracy, high limited, and
  // the device variable alert in the extended status.
  InstrumentConfig beyond = Config(7);
  beyond.pvBase = 350;
  Use(beyond);
  ASSERT_EQ(Ask(9, {0}, &data), 0);
  EXPECT_EQ(data[0], 0x02);
  EXPECT_EQ(data[8], 0x60);
}

// Command 48: device-specific status with "more status available" (bit 4
// of the device status) until a master reads it; the analogue channel fixed
// and saturated where each revision keeps them.
TEST_F(ModernInstrument, AdditionalDeviceStatus) {
  InstrumentConfig config = Config(7);
  config.deviceSpecificStatus[0] = 0x81;
  Use(config);
  std::vector<uint8_t> data;
  ASSERT_EQ(Ask(13), 0);
  EXPECT_NE(Status() & kStatusMoreStatus, 0);
  ASSERT_EQ(Ask(48, {}, &data), 0);
  ASSERT_EQ(data.size(), 14u);
  EXPECT_EQ(data[0], 0x81);
  EXPECT_EQ(data[13], 0x00);
  ASSERT_EQ(Ask(13), 0);
  EXPECT_EQ(Status() & kStatusMoreStatus, 0);
  Live().deviceSpecificStatus[5] = 0x04;
  ASSERT_EQ(Ask(13), 0);
  EXPECT_NE(Status() & kStatusMoreStatus, 0);

  struct Case {
    uint8_t revision;
    size_t fixedAt;
  };
  for (const Case c : {Case{5, 11}, Case{7, 13}}) {
    SCOPED_TRACE(int{c.revision});
    Use(Config(c.revision));
    ASSERT_EQ(Ask(40, Float(20.0f)), 0);
    ASSERT_EQ(Ask(48, {}, &data), 0);
    EXPECT_EQ(data.at(c.fixedAt), 0x01);
    // Fixed current alone is told by its own status bit, not as more status.
    EXPECT_EQ(Status() & kStatusMoreStatus, 0);
  }
}

// Command 6 from revision 6 on: polling addresses up to 63 and the loop
// current mode; a revision 5 instrument stays within 0 to 15.
TEST_F(ModernInstrument, PollingAddressUpTo63WithLoopCurrentMode) {
  struct Case {
    const char* name;
    uint8_t revision;
    std::vector<uint8_t> request;
    uint8_t rc;
    std::vector<uint8_t> reply;
    bool loopCurrent;
  };
  const Case cases[] = {
      {"63, loop current on", 7, {63, 1}, 0, {63, 1}, true},
      {"5 alone: multi-drop", 7, {5}, 0, {5, 0}, false},
      {"0 alone: loop current", 6, {0}, 0, {0, 1}, true},
      {"64", 7, {64, 1}, kRcInvalidSelection, {}, true},
      {"mode 2", 7, {3, 2}, kRcInvalidModeSelection, {}, true},
      {"revision 5, 15", 5, {15}, 0, {15}, true},
      {"revision 5, 16", 5, {16}, kRcInvalidSelection, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Use(Config(c.revision));
    std::vector<uint8_t> data;
    ASSERT_EQ(Ask(6, c.request, &data), c.rc);
    EXPECT_EQ(data, c.reply);
    EXPECT_EQ(Live().loopCurrentEnabled, c.loopCurrent);
    if (c.rc != 0) continue;
    // It answers at its new address only.
    EXPECT_EQ(Feed(ShortRequest(c.request[0])), 1);
    EXPECT_EQ(Feed(ShortRequest(c.request[0] == 0 ? 1 : 0)), 0);
    // Multi-drop holds the loop current at 4 mA and says it is fixed.
    ASSERT_EQ(Ask(3, {}, &data), 0);
    EXPECT_FLOAT_EQ(FloatFromWire(data.data()), c.loopCurrent ? 12.0f : 4.0f);
    EXPECT_EQ((Status() & kStatusCurrentFixed) != 0, !c.loopCurrent);
  }
}

}  // namespace
}  // namespace hart::sim
