/*
 * Exercises the simulated instrument from the receiver up: framing and addressing, then what each
 * command answers, changes or refuses, then timing, motion and several instruments on one loop.
 * Most tests go through the shared fixture, which sends a request and splits the reply into
 * response code, status and data; the others build an instrument with a configuration of their own
 * and feed it by hand. State carries over from one request to the next within a test, so the order
 * of the requests often matters, above all for the status bits and the ranges.
 */
#include "simulated_instruments/instrument.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "core/encoding.h"
#include "core/frame.h"
#include "simulated_instruments/commands.h"
#include "tests/simulated_instruments/instrument_fixture.h"

namespace hart::sim {
namespace {

TEST_F(InstrumentFixture, Command0ShortFrameByteExact) {
  ASSERT_EQ(Feed(ShortRequest(0)), 1);
  std::vector<uint8_t> expected =
      Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x06, 0x80, 0x00, 14, 0, 0x20, 254,
             0x26, 0x05, 5,    5,    1,    3,    2,    0,    1,  2, 3});
  expected.push_back(ComputeChecksum(expected.data() + 5, expected.size() - 5));
  EXPECT_EQ(reply_, expected);
  // Cold start rode on that reply and is gone from the next one.
  ASSERT_EQ(Feed(ShortRequest(0)), 1);
  EXPECT_EQ(reply_[10], 0x00);
}

// Later universal revisions append data to the replies of commands 0 and
// 15; the first twelve command 0 bytes keep their places.
TEST(InstrumentRevisionTest, Command0And15LayoutsByRevision) {
  struct Row {
    uint8_t revision;
    size_t command0Data;
    size_t command15Data;
    uint8_t hardwareByte;  // hardware revision 2
  };
  // From revision 6 on the hardware revision sits three bits higher in its byte, so 2 is sent as
  // 16.
  const Row rows[] = {{5, 12, 17, 2}, {6, 14, 18, 2 << 3}, {7, 22, 18, 2 << 3}};
  for (const Row& row : rows) {
    SCOPED_TRACE("revision " + std::to_string(row.revision));
    InstrumentConfig config;
    config.universalRevision = row.revision;
    // Seven preambles, unlike the five of the request, so that identity[12] can't match by chance.
    // The offsets below start from 7 for the same reason.
    config.replyPreambles = 7;
    Instrument instrument(config);
    uint64_t nowUs = 1'000'000;
    auto ask = [&](const std::vector<uint8_t>& request) {
      std::vector<uint8_t> reply, last;
      for (uint8_t b : request) {
        nowUs += kCharUs;
        if (instrument.HearByte(b, 0, nowUs, reply)) last = reply;
      }
      // Data after the status bytes, without the check byte.
      const size_t addressSize = last.at(7) == kLongReplyDelimiter ? 5 : 1;
      const size_t byteCountAt = 7 + 1 + addressSize + 1;
      EXPECT_EQ(last.size(), byteCountAt + 1 + last.at(byteCountAt) + 1);
      // Three bytes are skipped: the byte count itself, the response code and the status.
      return std::vector<uint8_t>(last.begin() + static_cast<long>(byteCountAt) + 3,
                                  last.end() - 1);
    };
    std::vector<uint8_t> request(20);
    request.resize(BuildShortRequest(request.data(), request.size(), 5, 0, 0, nullptr, 0));
    const std::vector<uint8_t> identity = ask(request);
    // Has to stop the test on a mismatch, because the checks below index as far as byte 18.
    ASSERT_EQ(identity.size(), row.command0Data);
    EXPECT_EQ(identity[0], 254);
    EXPECT_EQ(identity[1], 0x26);
    EXPECT_EQ(identity[4], row.revision);
    EXPECT_EQ(identity[7], row.hardwareByte);
    EXPECT_EQ(std::vector<uint8_t>(identity.begin() + 9, identity.begin() + 12),
              (std::vector<uint8_t>{0x01, 0x02, 0x03}));
    if (row.revision >= 6) {
      EXPECT_EQ(identity[12], 7);  // preambles before each reply
    }
    if (row.revision >= 7) {
      EXPECT_EQ(identity[18], 0x26);  // manufacturer, 16 bits
    }

    // The long address is worked out from the command 0 reply, as a master has to do it, so this
    // also shows that the appended data do not disturb the identity.
    const DeviceIdentity device = IdentityFromCommand0(identity.data());
    uint8_t address[kLongAddressSize];
    LongAddress(device, address);
    // The vector was cut to the 10 bytes of the short request; the long one needs 5 + 8 + 1 = 14,
    // so it is made larger before building.
    request.resize(40);
    request.resize(BuildLongRequest(request.data(), request.size(), 5, address, 15, nullptr, 0));
    EXPECT_EQ(ask(request).size(), row.command15Data);
  }
}

TEST_F(InstrumentFixture, Command13TagDescriptorDate) {
  std::vector<uint8_t> data;
  ASSERT_EQ(Ask(13, {}, &data), 0);
  // 18 bytes of packed text and three of date.
  ASSERT_EQ(data.size(), 21u);
  char text[24];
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
  // Four bytes of loop current, then four variables of one units byte and a four-byte float each:
  // 4 + 4 * 5 = 24.
  ASSERT_EQ(data.size(), 24u);
  EXPECT_FLOAT_EQ(FloatFromWire(data.data()), 12.0f);  // 50 of 0..100
  EXPECT_EQ(data[4], 12);
  EXPECT_FLOAT_EQ(FloatFromWire(data.data() + 5), 50.0f);
}

// Requests that a real transmitter ignores: no answer at all.
TEST_F(InstrumentFixture, DamagedRequestsGetNoAnswer) {
  const std::vector<uint8_t> good = ShortRequest(0);  // 5 x FF, 02 80 00 00 82
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> flags;
  };
  std::vector<uint8_t> badCheck = good;
  // The check byte is the exclusive or of the bytes from the delimiter on, 02 ^ 80 = 82 here, so
  // one flipped bit is enough to spoil it.
  badCheck.back() ^= 0x01;
  std::vector<uint8_t> parityOnCommand(good.size(), 0);
  // Index 7 is the command: five preambles, the delimiter and the one address byte come before it.
  parityOnCommand[7] = kParityError;
  std::vector<uint8_t> framingOnCheck(good.size(), 0);
  framingOnCheck.back() = kFramingError;
  std::vector<uint8_t> cut(good.begin(), good.end() - 1);
  // The two frames written out byte by byte carry correct check bytes (06 ^ 80 = 86 and 02 ^ 90 =
  // 92), so it is the delimiter or the address that gets them refused, not the check.
  const Case cases[] = {
      {"bad check byte", badCheck, {}},
      {"parity error on the command", good, parityOnCommand},
      {"framing error on the check byte", good, framingOnCheck},
      {"other polling address", ShortRequest(3), {}},
      {"one preamble only", ShortRequest(0, 0, 1), {}},
      {"no preamble", ShortRequest(0, 0, 0), {}},
      {"cut short", cut, {}},
      {"reply delimiter", Bytes({0xFF, 0xFF, 0xFF, 0x06, 0x80, 0x00, 0x00, 0x86}), {}},
      {"address bit 4 set", Bytes({0xFF, 0xFF, 0xFF, 0x02, 0x90, 0x00, 0x00, 0x92}), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstrumentConfig config = StillConfig();
    Instrument fresh(config);
    // A new instrument for each case keeps half a frame, or an entry in the heard log, from
    // reaching the next one.
    std::swap(instrument_, fresh);
    EXPECT_EQ(Feed(c.bytes, c.flags), 0);
    EXPECT_TRUE(instrument_.Heard().empty());
    // The receiver is not left stuck: a good request afterwards (after a
    // pause, as a master's retry comes) is answered.
    nowUs_ += 100'000;
    EXPECT_EQ(Feed(good), 1);
  }
}

TEST_F(InstrumentFixture, ResynchronisesAfterGarbageAndFlaggedPreambles) {
  // The 02 has no preambles before it and so starts no frame, and the 55 breaks the run begun by
  // the FF. The two preambles of the good request are the fewest that are accepted.
  std::vector<uint8_t> bytes = Bytes({0x00, 0x13, 0x02, 0x80, 0xFF, 0x55});
  const std::vector<uint8_t> good = ShortRequest(0, 0, 2);
  bytes.insert(bytes.end(), good.begin(), good.end());
  EXPECT_EQ(Feed(bytes), 1);
  // A flag on a preamble spoils only that preamble: two clean ones remain.
  std::vector<uint8_t> flags(5 + 5, 0);
  flags[0] = kOverrunError;
  EXPECT_EQ(Feed(ShortRequest(0), flags), 1);
  // With a flag on the last preamble only one clean preamble precedes the
  // delimiter.
  std::vector<uint8_t> fivePreambles = ShortRequest(0, 0, 5);
  // The clean preambles must follow one another without a break: the three before the flagged one
  // no longer count, which leaves one, too few.
  std::vector<uint8_t> lateFlag(fivePreambles.size(), 0);
  lateFlag[3] = kParityError;  // leaves FF (flagged) then one FF before 02
  EXPECT_EQ(Feed(fivePreambles, lateFlag), 0);
  // Preambles before a silence do not count for a delimiter after it.
  const std::vector<uint8_t> request = ShortRequest(0, 0, 3);
  EXPECT_EQ(Feed(std::vector<uint8_t>(request.begin(), request.begin() + 3)), 0);
  nowUs_ += WireTimeUs(5);
  EXPECT_EQ(Feed(std::vector<uint8_t>(request.begin() + 3, request.end())), 0);
}

TEST_F(InstrumentFixture, LongGapInsideFrameAbandonsIt) {
  const std::vector<uint8_t> request = LongRequest(13);
  const size_t split = 8;  // preambles, delimiter and part of the address
  EXPECT_EQ(Feed(std::vector<uint8_t>(request.begin(), request.begin() + split)), 0);
  // Feed adds a character time of its own before the next byte, so the silence is six character
  // times here and three in the second half of the test.
  nowUs_ += WireTimeUs(5);
  EXPECT_EQ(Feed(std::vector<uint8_t>(request.begin() + split, request.end())), 0);
  EXPECT_TRUE(instrument_.Heard().empty());
  // A short hesitation (two character times) does not.
  EXPECT_EQ(Feed(std::vector<uint8_t>(request.begin(), request.begin() + split)), 0);
  nowUs_ += WireTimeUs(2);
  EXPECT_EQ(Feed(std::vector<uint8_t>(request.begin() + split, request.end())), 1);
}

TEST_F(InstrumentFixture, AddressForms) {
  // Secondary master (bit 7 clear): answered, address echoed as received.
  std::vector<uint8_t> secondary = Bytes({0xFF, 0xFF, 0x02, 0x00, 0x00, 0x00, 0x02});
  ASSERT_EQ(Feed(secondary), 1);
  EXPECT_EQ(reply_[6], 0x00);
  EXPECT_FALSE(instrument_.Heard().back().primaryMaster);
  // Long address with the burst bit set in the request still matches.
  std::vector<uint8_t> burst = LongRequest(0);
  // Index 6 is the first address byte, A6, which becomes E6. The same bit is flipped in the check
  // byte, so the frame stays valid and only the address matching is tested.
  burst[6] |= 0x40;
  burst.back() ^= 0x40;
  ASSERT_EQ(Feed(burst), 1);
  EXPECT_EQ(reply_[5], 0x86);
  EXPECT_EQ(reply_[6], 0xE6);
  // Another device id: no answer.
  std::vector<uint8_t> other = LongRequest(0);
  // Index 10 is the last byte of the device id. The check byte is corrected along with it, so the
  // silence is due to the address.
  other[10] ^= 0x01;
  other.back() ^= 0x01;
  EXPECT_EQ(Feed(other), 0);
}

TEST_F(InstrumentFixture, LongReplyLayoutAndHeardLog) {
  std::vector<uint8_t> data;
  // Command 16 needs no data; the extra AA does not spoil the answer and is found again in the
  // heard log below.
  ASSERT_EQ(Ask(16, {0xAA}, &data), 0);
  const size_t d = 5;
  EXPECT_EQ(reply_[d], 0x86);
  EXPECT_EQ(std::vector<uint8_t>(reply_.begin() + d + 1, reply_.begin() + d + 6),
            Bytes({0xA6, 0x05, 0x01, 0x02, 0x03}));
  EXPECT_EQ(reply_[d + 6], 16);
  EXPECT_EQ(reply_[d + 7], 5);
  // Taken over a whole frame with its check byte, the exclusive or comes to zero.
  EXPECT_EQ(ComputeChecksum(reply_.data() + d, reply_.size() - d), 0);
  ASSERT_EQ(instrument_.Heard().size(), 1u);
  EXPECT_EQ(instrument_.Heard()[0].command, 16);
  EXPECT_TRUE(instrument_.Heard()[0].longFrame);
  EXPECT_EQ(instrument_.Heard()[0].data, Bytes({0xAA}));
}

// Reply data lengths the master relies on, and response codes for requests
// with too few data bytes.
TEST_F(InstrumentFixture, ReplyLengthsAndTooFewBytes) {
  struct Case {
    uint8_t command;
    size_t requestBytes;  // the fewest the command takes
    size_t replyBytes;
  };
  // The rows run in this order on one instrument. Command 35 sets the range 0 to 100, 36 then
  // brings the upper end to the primary variable at 50, and 37 moves the span up to 50 to 100, so
  // neither meets a span that is too small.
  const Case cases[] = {{0, 0, 12},   {1, 0, 5},   {2, 0, 8},   {3, 0, 24}, {6, 1, 1},
                        {12, 0, 24},  {13, 0, 21}, {15, 0, 17}, {16, 0, 3}, {17, 24, 24},
                        {18, 21, 21}, {34, 4, 4},  {35, 9, 9},  {36, 0, 0}, {37, 0, 0},
                        {38, 0, 0},   {40, 4, 4},  {42, 0, 0},  {44, 1, 1}, {47, 1, 1},
                        {50, 0, 4},   {51, 1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE("command " + std::to_string(c.command));
    std::vector<uint8_t> request(c.requestBytes, 0);
    // Units 12, then 100.0 (42 C8 00 00) as the upper value and 0.0 as the lower. All zeros would
    // be refused for their units.
    if (c.command == 35) request = Bytes({12, 0x42, 0xC8, 0, 0, 0, 0, 0, 0});
    if (c.command == 40) request = Bytes({0x41, 0x40, 0, 0});  // 12 mA
    if (c.command == 44) request = Bytes({12});
    if (c.command == 17 || c.command == 18) request.assign(c.requestBytes, 0x82);
    std::vector<uint8_t> data;
    EXPECT_EQ(Ask(c.command, request, &data), 0);
    EXPECT_EQ(data.size(), c.replyBytes);
    if (c.requestBytes > 0) {
      // One byte fewer than the minimum must be refused, with no data in the reply.
      request.pop_back();
      EXPECT_EQ(Ask(c.command, request, &data), kRcTooFewBytes);
      EXPECT_TRUE(data.empty());
    }
    // Zero ends the fixed current mode that the 12 mA request began, so the commands after it run
    // with the current following the process again.
    if (c.command == 40) Ask(40, Bytes({0, 0, 0, 0}));
  }
  EXPECT_EQ(Ask(99), kRcNotImplemented);
}

TEST_F(CommandFixture, IdentityWritesStick) {
  char text[32];
  std::string tagDescriptor = "FT-7    FLOW AT INLET   ";
  uint8_t packed[18];
  // 24 characters pack into 18 bytes; the three date bytes added below make the 21 that command 18
  // needs.
  PackAscii(tagDescriptor.data(), 24, packed);
  std::vector<uint8_t> request(packed, packed + 18);
  request.insert(request.end(), {5, 3, 95});
  ASSERT_EQ(Ask(18, request), 0);
  EXPECT_NE(Status() & kStatusConfigChanged, 0);
  std::vector<uint8_t> data;
  ASSERT_EQ(Ask(13, {}, &data), 0);
  ASSERT_EQ(data.size(), 21u);
  UnpackAscii(data.data(), 18, text);
  // The length is given because the unpacked text has no terminating zero.
  EXPECT_EQ(std::string(text, 24), tagDescriptor);
  EXPECT_EQ(std::vector<uint8_t>(data.begin() + 18, data.end()), Bytes({5, 3, 95}));

  std::string message = "LINE 3 PUMP ROOM                ";
  uint8_t packedMessage[24];
  PackAscii(message.data(), 32, packedMessage);
  ASSERT_EQ(Ask(17, std::vector<uint8_t>(packedMessage, packedMessage + 24)), 0);
  ASSERT_EQ(Ask(12, {}, &data), 0);
  EXPECT_EQ(data, std::vector<uint8_t>(packedMessage, packedMessage + 24));

  // The final assembly number, echoed, then read as it was written.
  ASSERT_EQ(Ask(19, {0x01, 0x00, 0x00}, &data), 0);
  EXPECT_EQ(data, Bytes({0x01, 0x00, 0x00}));
  ASSERT_EQ(Ask(16, {}, &data), 0);
  EXPECT_EQ(data, Bytes({0x01, 0x00, 0x00}));
  EXPECT_EQ(Ask(19, {0x01, 0x00}), kRcTooFewBytes);

  // Polling address: the instrument then answers only at the new one.
  ASSERT_EQ(Ask(6, {7}, &data), 0);
  EXPECT_EQ(data, Bytes({7}));
  EXPECT_EQ(Feed(ShortRequest(0)), 0);
  EXPECT_EQ(Feed(ShortRequest(7)), 1);
  // 16 is the first address past the four bits; the refusal leaves 7 in force.
  EXPECT_EQ(Ask(6, {16}), kRcInvalidSelection);
  EXPECT_EQ(Live().pollingAddress, 7);
}

TEST_F(CommandFixture, RangeValuesAndTheirErrors) {
  struct Case {
    const char* name;
    uint8_t units;
    float upper, lower;
    uint8_t expected;
  };
  // The sensor measures -100 .. 300.
  const Case cases[] = {
      {"good", 12, 200, 10, 0},
      {"lower above the sensor", 12, 200, 301, kRcLowerRangeTooHigh},
      {"lower below the sensor", 12, 200, -101, kRcLowerRangeTooLow},
      {"upper above the sensor", 12, 301, 0, kRcUpperRangeTooHigh},
      {"upper below the sensor", 12, -150, 0, kRcUpperRangeTooLow},
      {"both outside", 12, 400, -400, kRcBothRangesOut},
      {"span too small (warning)", 12, 50.5f, 50, kRcSpanTooSmall},
      {"unknown units", 0, 100, 0, kRcInvalidUnits},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Ranges that were accepted stay in the instrument, so both ends are put back before each
    // case; a refused request must then leave exactly 0 and 100.
    Live().upperRange = 100;
    Live().lowerRange = 0;
    std::vector<uint8_t> data;
    EXPECT_EQ(Ask(35, Range(c.units, c.upper, c.lower), &data), c.expected);
    // A span that is too small is only a warning: the values are stored and echoed in nine bytes,
    // although the response code is not zero.
    const bool taken = c.expected == 0 || c.expected == kRcSpanTooSmall;
    EXPECT_EQ(data.size(), taken ? 9u : 0u);
    EXPECT_FLOAT_EQ(Live().upperRange, taken ? c.upper : 100.0f);
    EXPECT_FLOAT_EQ(Live().lowerRange, taken ? c.lower : 0.0f);
  }
  std::vector<uint8_t> data;
  // The units of the range are kept apart from those of the primary variable: 32 is written here,
  // and command 15 gives it back with both numbers unconverted.
  ASSERT_EQ(Ask(35, Range(32, 50.5f, 50), &data), kRcSpanTooSmall);
  ASSERT_EQ(Ask(15, {}, &data), 0);
  ASSERT_EQ(data.size(), 17u);
  EXPECT_EQ(data[2], 32);
  EXPECT_FLOAT_EQ(FloatFromWire(data.data() + 3), 50.5f);
  EXPECT_FLOAT_EQ(FloatFromWire(data.data() + 7), 50.0f);
}

TEST_F(CommandFixture, UnitsDampingTransferFunctionAndAssignments) {
  std::vector<uint8_t> data;
  EXPECT_EQ(Ask(44, {7}, &data), 0);  // bar
  EXPECT_EQ(Live().pvUnits, 7);
  EXPECT_EQ(Ask(44, {0}), kRcInvalidSelection);
  EXPECT_EQ(Live().pvUnits, 7);
  ASSERT_EQ(Ask(1, {}, &data), 0);
  EXPECT_EQ(data[0], 7);

  EXPECT_EQ(Ask(34, Float(2.0f), &data), 0);
  EXPECT_FLOAT_EQ(Live().damping, 2.0f);
  // A negative damping is not refused but replaced by the nearest allowed value, 0.0, and the
  // reply carries the value in force, not the one sent.
  EXPECT_EQ(Ask(34, Float(-1.0f), &data), kRcSetToNearest);
  EXPECT_EQ(data, Float(0.0f));

  EXPECT_EQ(Ask(47, {1}), 0);
  EXPECT_EQ(Live().transferFunction, 1);
  EXPECT_EQ(Ask(47, {2}), kRcInvalidSelection);
  ASSERT_EQ(Ask(15, {}, &data), 0);
  EXPECT_EQ(data[1], 1);
  EXPECT_FLOAT_EQ(FloatFromWire(data.data() + 11), 0.0f);

  ASSERT_EQ(Ask(50, {}, &data), 0);
  EXPECT_EQ(data, Bytes({0, 1, 2, 3}));
  // Each byte says which variable a slot shows, so the primary variable, number 0, moves from the
  // first slot to the last.
  EXPECT_EQ(Ask(51, {1, 2, 3, 0}), 0);
  ASSERT_EQ(Ask(50, {}, &data), 0);
  EXPECT_EQ(data, Bytes({1, 2, 3, 0}));
  EXPECT_EQ(Ask(51, {4}), kRcInvalidSelection);
  // Command 3 follows the assignments: the first slot is now variable 1.
  ASSERT_EQ(Ask(3, {}, &data), 0);
  // Slot n starts at byte 4 + 5n with its units, followed by the value: the first at 4, the last
  // at 19. The primary variable still reads 50.0 although its units were changed, because the
  // units code does not convert it.
  EXPECT_EQ(data[4], 32);
  EXPECT_FLOAT_EQ(FloatFromWire(data.data() + 5), 23.5f);
  EXPECT_EQ(data[19], 7);  // the primary variable, in the units written above
  EXPECT_FLOAT_EQ(FloatFromWire(data.data() + 20), 50.0f);
}

TEST_F(CommandFixture, RangeByAppliedProcess) {
  // The primary variable stands still at 50.
  EXPECT_EQ(Ask(36), 0);
  EXPECT_FLOAT_EQ(Live().upperRange, 50.0f);
  // Command 36 has left the range at 0 to 50. It is widened again so that command 37 has a span of
  // 100 to keep: 50 to 150.
  Live().lowerRange = 0;
  Live().upperRange = 100;
  EXPECT_EQ(Ask(37), 0);
  EXPECT_FLOAT_EQ(Live().lowerRange, 50.0f);
  EXPECT_FLOAT_EQ(Live().upperRange, 150.0f);  // span kept
  // The lower end is still at 50 from command 37, so command 36 would bring the upper end down to
  // it and leave no span at all.
  Live().upperRange = 50.5f;
  EXPECT_EQ(Ask(36), kRcSpanTooSmall);
}

TEST_F(CommandFixture, FixedCurrentModeAndTrims) {
  std::vector<uint8_t> data;
  // Both trims are refused until command 40 has fixed the current.
  EXPECT_EQ(Ask(45, Float(4.0f)), kRcNotInFixedCurrent);
  EXPECT_EQ(Ask(46, Float(20.0f)), kRcNotInFixedCurrent);
  ASSERT_EQ(Ask(40, Float(4.0f), &data), 0);
  EXPECT_EQ(data, Float(4.0f));
  EXPECT_NE(Status() & kStatusCurrentFixed, 0);
  ASSERT_EQ(Ask(3, {}, &data), 0);
  // While it is fixed, the current stays at the requested 4 mA instead of the 12 mA that a process
  // value of 50 would give.
  EXPECT_FLOAT_EQ(FloatFromWire(data.data()), 4.0f);
  EXPECT_NE(Status() & kStatusCurrentFixed, 0);
  EXPECT_EQ(Ask(45, Float(3.98f), &data), 0);
  EXPECT_EQ(data, Float(3.98f));
  EXPECT_FLOAT_EQ(Live().zeroTrimMa, 3.98f);
  EXPECT_EQ(Ask(40, Float(25.0f)), kRcParameterTooLarge);
  EXPECT_EQ(Ask(40, Float(1.0f)), kRcParameterTooSmall);
  // The two refusals above have not ended the fixed mode; this request moves it to the upper trim
  // point.
  EXPECT_EQ(Ask(40, Float(20.0f)), 0);
  EXPECT_EQ(Ask(46, Float(20.01f)), 0);
  EXPECT_FLOAT_EQ(Live().gainTrimMa, 20.01f);
  // A request for 0 mA is the way out of the mode and not a current to be held, so it is not
  // refused as too small the way 1.0 is.
  EXPECT_EQ(Ask(40, Float(0.0f)), 0);
  EXPECT_EQ(Status() & kStatusCurrentFixed, 0);
  ASSERT_EQ(Ask(2, {}, &data), 0);
  // The trims stored above do not show here: the current is again exactly the 12 mA of the
  // midpoint.
  EXPECT_FLOAT_EQ(FloatFromWire(data.data()), 12.0f);
  EXPECT_FLOAT_EQ(FloatFromWire(data.data() + 4), 50.0f);
}

TEST_F(CommandFixture, LoopCurrentFollowsTheProcessAndSaturates) {
  struct Case {
    float lower, upper;
    uint8_t transfer;
    float expectedMa;
    bool saturated;
  };
  // The process stands at 50. For 0 to 200 that is a quarter of the span, 4 + 16 * 0.25 = 8 mA;
  // with transfer function 1 the root is taken, 4 + 16 * sqrt(0.5) = 15.3137. The last two would
  // come to 0 and 24 mA, and are held at 3.8 and 20.5 with the saturated bit set.
  const Case cases[] = {
      {0, 100, 0, 12.0f, false}, {0, 200, 0, 8.0f, false}, {0, 100, 1, 15.3137f, false},
      {60, 100, 0, 3.8f, true},  {0, 40, 0, 20.5f, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expectedMa);
    Live().lowerRange = c.lower;
    Live().upperRange = c.upper;
    Live().transferFunction = c.transfer;
    std::vector<uint8_t> data;
    ASSERT_EQ(Ask(3, {}, &data), 0);
    EXPECT_NEAR(FloatFromWire(data.data()), c.expectedMa, 1e-3);
    EXPECT_EQ((Status() & kStatusOutputSaturated) != 0, c.saturated);
  }
}

TEST_F(CommandFixture, PrimaryVariableOutOfSensorLimits) {
  InstrumentConfig config = StillConfig();
  config.pvBase = 350;  // the sensor measures up to 300
  Instrument outside(config);
  std::swap(instrument_, outside);
  EXPECT_EQ(Ask(1), 0);
  // 350 is also far above the upper range of 100, so the output saturates too, and cold start is
  // there because this is the new instrument's first reply.
  EXPECT_EQ(Status(), kStatusColdStart | kStatusOutputSaturated | kStatusPrimaryOutOfLimits);
}

TEST_F(CommandFixture, StatusBitsConfigChangedAndColdStart) {
  EXPECT_EQ(Ask(13), 0);
  EXPECT_EQ(Status(), kStatusColdStart);
  // Cold start goes out with one reply only, whereas the configuration changed bit below stays
  // until command 38 clears it.
  EXPECT_EQ(Ask(13), 0);
  EXPECT_EQ(Status(), 0);
  EXPECT_EQ(Ask(34, Float(1.0f)), 0);
  EXPECT_EQ(Status(), kStatusConfigChanged);
  EXPECT_EQ(Ask(13), 0);
  EXPECT_EQ(Status(), kStatusConfigChanged);
  EXPECT_EQ(Ask(38), 0);
  EXPECT_EQ(Status(), 0);
  // Reset: the reply goes out, then the instrument restarts.
  EXPECT_EQ(Ask(40, Float(8.0f)), 0);
  EXPECT_EQ(Ask(42), 0);
  // The reply to the reset still shows the state before it, with the current fixed. The next one
  // shows cold start alone, so the restart has ended the fixed mode.
  EXPECT_EQ(Status(), kStatusCurrentFixed);
  EXPECT_EQ(Live().resets, 1u);
  EXPECT_EQ(Ask(13), 0);
  EXPECT_EQ(Status(), kStatusColdStart);
  EXPECT_EQ(Ask(13), 0);
  EXPECT_EQ(Status(), 0);
}

TEST_F(CommandFixture, WriteProtectionRefusesWrites) {
  Live().writeProtected = true;
  const std::vector<uint8_t> packed(24, 0x82);
  struct Case {
    uint8_t command;
    std::vector<uint8_t> request;
  };
  // The requests are long enough and their values acceptable, so that write protection is the one
  // reason left to refuse them.
  const Case writes[] = {{6, {3}},        {17, packed},   {18, std::vector<uint8_t>(21, 0x82)},
                         {19, {0, 0, 1}}, {34, Float(1)}, {35, Range(12, 10, 0)},
                         {36, {}},        {37, {}},       {44, {7}},
                         {47, {1}},       {51, {1}}};
  for (const Case& c : writes) {
    SCOPED_TRACE(int{c.command});
    std::vector<uint8_t> data;
    EXPECT_EQ(Ask(c.command, c.request, &data), kRcWriteProtected);
    EXPECT_TRUE(data.empty());
  }
  EXPECT_EQ(Live().pollingAddress, 0);
  EXPECT_FLOAT_EQ(Live().upperRange, 100.0f);
  EXPECT_EQ(Ask(13), 0);
  // A refused write must not count as a change of configuration either.
  EXPECT_EQ(Status() & kStatusConfigChanged, 0);
  std::vector<uint8_t> data;
  ASSERT_EQ(Ask(15, {}, &data), 0);
  EXPECT_EQ(data[15], 1);
}

TEST(InstrumentBusy, BusyAnswersThenNormal) {
  InstrumentConfig config;
  config.busyAnswers = 2;
  config.busyCommand = 13;
  config.replyPreambles = 2;
  Instrument instrument(config);
  uint8_t address[5] = {0xA6, 0x05, 0x01, 0x02, 0x03};
  uint8_t frame[32];
  uint64_t nowUs = 0;
  auto send = [&](uint8_t command) {
    const size_t length = BuildLongRequest(frame, sizeof frame, 5, address, command, nullptr, 0);
    std::vector<uint8_t> reply, out;
    for (size_t i = 0; i < length; ++i) {
      nowUs += kCharUs;
      if (instrument.HearByte(frame[i], 0, nowUs, reply)) out = reply;
    }
    return out;
  };
  // This request also uses up the cold start flag, which is why the busy replies below have a
  // status of 0. The 10 bytes are the delimiter, address, command, byte count, response code and
  // status.
  EXPECT_EQ(send(0).size(), 2u + 10u + 12u + 1u);  // other commands are not busy
  for (int i = 0; i < 2; ++i) {
    const std::vector<uint8_t> busy = send(13);
    // A busy reply holds only the two status bytes, with 32 as the response code, and no data.
    std::vector<uint8_t> expected =
        Bytes({0xFF, 0xFF, 0x86, 0xA6, 0x05, 0x01, 0x02, 0x03, 13, 2, 32, 0x00});
    expected.push_back(ComputeChecksum(expected.data() + 2, expected.size() - 2));
    EXPECT_EQ(busy, expected);
  }
  EXPECT_EQ(send(13).size(), 2u + 10u + 21u + 1u);
  // Requests answered with busy are logged as well: one for command 0 and three for command 13.
  EXPECT_EQ(instrument.Heard().size(), 4u);
}

// Each reply's turnaround varies within [turnaroundUs, turnaroundUs + jitter],
// the same sequence on every run; without jitter it is always the same.
TEST(InstrumentTurnaround, VariesWithinItsJitterAndRepeatsFromRunToRun) {
  auto turnarounds = [](uint32_t jitterUs) {
    InstrumentConfig config;
    config.turnaroundUs = 10'000;
    config.turnaroundJitterUs = jitterUs;
    Instrument instrument(config);
    uint8_t frame[16];
    const size_t length = BuildShortRequest(frame, sizeof frame, 5, 0, 0, nullptr, 0);
    std::vector<uint32_t> seen;
    uint64_t nowUs = 0;
    for (int request = 0; request < 100; ++request) {
      std::vector<uint8_t> reply;
      for (size_t i = 0; i < length; ++i) {
        nowUs += kCharUs;
        // The turnaround is read as soon as a reply is complete, before another request can
        // replace it.
        if (instrument.HearByte(frame[i], 0, nowUs, reply))
          seen.push_back(instrument.TurnaroundUs());
      }
      nowUs += 1'000'000;
    }
    return seen;
  };
  const std::vector<uint32_t> still = turnarounds(0);
  ASSERT_EQ(still.size(), 100u);
  for (uint32_t t : still) EXPECT_EQ(t, 10'000u);

  const std::vector<uint32_t> varied = turnarounds(40'000);
  ASSERT_EQ(varied.size(), 100u);
  for (uint32_t t : varied) {
    EXPECT_GE(t, 10'000u);
    EXPECT_LE(t, 50'000u);
  }
  // Asks only for a good spread, more than 50 different values in 100, since some may fall
  // together.
  EXPECT_GT(std::set<uint32_t>(varied.begin(), varied.end()).size(), 50u);
  // The second call builds a new instrument, so equal lists mean that the sequence starts over
  // with each one.
  EXPECT_EQ(varied, turnarounds(40'000));
}

TEST(InstrumentVariables, DynamicVariableCountSetsCommand3Length) {
  for (uint8_t count = 1; count <= 4; ++count) {
    SCOPED_TRACE(int{count});
    InstrumentConfig config;
    config.dynamicVariables = count;
    Instrument instrument(config);
    uint8_t frame[32];
    const size_t length = BuildShortRequest(frame, sizeof frame, 5, 0, 3, nullptr, 0);
    std::vector<uint8_t> reply;
    bool answered = false;
    for (size_t i = 0; i < length; ++i) {
      // HearByte comes first in the condition: the other way round, its call would be skipped once
      // a reply had been seen.
      answered = instrument.HearByte(frame[i], 0, (i + 1) * kCharUs, reply) || answered;
    }
    ASSERT_TRUE(answered);
    // Two status bytes, four of loop current and five for each variable: 11 for one variable, 26
    // for four.
    EXPECT_EQ(reply[5 + 3], 2 + 4 + 5 * count);
    EXPECT_EQ(instrument.Live().assignmentCount, count);
  }
}

TEST(InstrumentMotion, PrimaryVariableMovesWithTime) {
  InstrumentConfig config;  // 50 +- 10 over 20 s
  Instrument instrument(config);
  EXPECT_FLOAT_EQ(instrument.PrimaryVariableAt(0), 50.0f);
  // A quarter of the 20 s period brings the peak, 50 + 10, and three quarters the trough. At 60
  // the current is 4 + 16 * 0.6 = 13.6 mA.
  EXPECT_NEAR(instrument.PrimaryVariableAt(5'000'000), 60.0f, 1e-4);
  EXPECT_NEAR(instrument.PrimaryVariableAt(15'000'000), 40.0f, 1e-4);
  EXPECT_NEAR(instrument.LoopCurrentAt(5'000'000), 13.6f, 1e-4);
}

TEST(InstrumentLoopTest, MultiDropAddressing) {
  InstrumentLoop loop;
  for (const InstrumentConfig& config : DefaultLoop()) loop.Add(config);
  ASSERT_GE(loop.Size(), 2u);
  EXPECT_NE(loop.At(0).Config().pollingAddress, loop.At(1).Config().pollingAddress);
  EXPECT_NE(loop.At(0).Config().manufacturerId, loop.At(1).Config().manufacturerId);
  EXPECT_NE(loop.At(0).Config().pvAmplitude, 0.0f);
  EXPECT_NE(loop.At(1).Config().pvAmplitude, 0.0f);

  for (size_t which = 0; which < 2; ++which) {
    SCOPED_TRACE(which);
    uint8_t frame[32];
    const size_t length = BuildShortRequest(frame, sizeof frame, 5,
                                            loop.At(which).Config().pollingAddress, 0, nullptr, 0);
    std::vector<uint8_t> reply;
    uint32_t turnaroundUs = 0;
    int answers = 0;
    for (size_t i = 0; i < length; ++i) {
      // The true or false of each byte is added up, so a second reply from another instrument at a
      // later byte would show. The start time moves on by a second per round, so the clock never
      // runs backwards for the loop.
      answers +=
          loop.HearByte(frame[i], 0, 1'000'000 * which + (i + 1) * kCharUs, reply, turnaroundUs);
    }
    EXPECT_EQ(answers, 1);
    EXPECT_EQ(turnaroundUs, loop.At(which).TurnaroundUs());
    ASSERT_GE(reply.size(), 20u);
    // Byte 12 of the reply is the second data byte of command 0, the manufacturer, which tells the
    // two instruments apart.
    EXPECT_EQ(reply[5 + 7], loop.At(which).Config().manufacturerId);
    EXPECT_EQ(loop.At(which).Heard().size(), 1u);
    // A request is logged only by the instrument it addresses. In the second round the other one
    // still has its entry from the first, hence 1.
    EXPECT_EQ(loop.At(1 - which).Heard().size(), which == 0 ? 0u : 1u);
  }
  // Nobody at address 9.
  uint8_t frame[32];
  const size_t length = BuildShortRequest(frame, sizeof frame, 5, 9, 0, nullptr, 0);
  std::vector<uint8_t> reply;
  uint32_t turnaroundUs = 0;
  for (size_t i = 0; i < length; ++i) {
    EXPECT_FALSE(loop.HearByte(frame[i], 0, 3'000'000 + (i + 1) * kCharUs, reply, turnaroundUs));
  }
}

}  // namespace
}  // namespace hart::sim
