#include "link/exchange.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/link/line_fixture.h"

namespace hart {
namespace {

using testing::FakeDisplay;
using testing::GoodReply;
using testing::LineFixture;

DeviceIdentity Device(uint8_t preambles = 5) {
  DeviceIdentity d{};
  d.preambleCount = preambles;
  d.manufacturerId = 0x11;
  d.deviceType = 0x22;
  d.deviceId[0] = 0x00;
  d.deviceId[1] = 0x01;
  d.deviceId[2] = 0x02;
  return d;
}

const std::vector<uint8_t> kCommand3Data = {0x0C, 0x42, 0x48, 0x00, 0x00, 0x0C, 0x41, 0x20,
                                            0x00, 0x00, 0x20, 0x40, 0x00, 0x00, 0x00, 0x00,
                                            0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

// The long-frame request an exchange sends to `device`, byte by byte: the
// device's preambles (20 where it asks for fewer than 5 or more than 20),
// the long address with the primary-master bit, command, byte count, data
// and the check byte over everything from the delimiter on.
std::vector<uint8_t> LongRequest(uint8_t command, const std::vector<uint8_t>& data,
                                 const DeviceIdentity& device = Device()) {
  const size_t preambles =
      device.preambleCount >= 5 && device.preambleCount <= 20 ? device.preambleCount : 20;
  std::vector<uint8_t> r(preambles, kPreamble);
  r.push_back(kLongRequestDelimiter);
  r.push_back(static_cast<uint8_t>(0x80 | (device.manufacturerId & 0x3F)));
  r.push_back(device.deviceType);
  r.insert(r.end(), device.deviceId, device.deviceId + 3);
  r.push_back(command);
  r.push_back(static_cast<uint8_t>(data.size()));
  r.insert(r.end(), data.begin(), data.end());
  uint8_t check = 0;
  for (size_t k = preambles; k < r.size(); ++k) check ^= r[k];
  r.push_back(check);
  return r;
}

// An exchange on the simulated line, in one build.
class ExchangeFixture {
 public:
  explicit ExchangeFixture(testing::ScriptedInstrument::Answer answer,
                           const TransactTiming& timing = kBuildATiming)
      : line(std::move(answer)),
        display(line.clock, &line.session.showReceivedBytes),
        modemLine(std::move(line.session.port), timing, line.clock),
        link{modemLine, display} {}

  uint16_t Exchange(uint8_t command, const std::vector<uint8_t>& request, uint8_t capacity,
                    const DeviceIdentity& device = Device()) {
    reply.assign(capacity, 0xEE);
    return ExchangeCommand(line.session, link, request.data(), static_cast<uint8_t>(request.size()),
                           reply.data(), capacity, device, command);
  }

  // What went out on the line: the request for `command` exactly `times`
  // times, each keyed on its own.
  void ExpectRequestSent(uint8_t command, const std::vector<uint8_t>& data, size_t times,
                         const DeviceIdentity& device = Device()) {
    line.ExpectSentTimes(LongRequest(command, data, device), times);
  }

  LineFixture line;
  FakeDisplay display;
  ModemLineTransport modemLine;
  LinkContext link;
  std::vector<uint8_t> reply;
};

// Answers every request with a good reply carrying `data`.
testing::ScriptedInstrument::Answer Answering(std::vector<uint8_t> data, uint8_t responseCode = 0,
                                              int preambles = 5) {
  return [=](const std::vector<uint8_t>& frame) {
    return GoodReply(frame, responseCode, 0x00, data, preambles);
  };
}

class ExchangeTest : public ::testing::TestWithParam<const TransactTiming*> {};
INSTANTIATE_TEST_SUITE_P(Builds, ExchangeTest, ::testing::Values(&kBuildATiming, &kBuildBTiming),
                         testing::BuildName);

TEST_P(ExchangeTest, Command3ReturnsItsDataAndStatusBytes) {
  ExchangeFixture f(
      [](const std::vector<uint8_t>& frame) { return GoodReply(frame, 0x00, 0x40, kCommand3Data); },
      *GetParam());
  f.line.session.responseCode = 0x77;
  const uint16_t r = f.Exchange(3, {}, 24);
  EXPECT_EQ(r, 24 * 256);
  EXPECT_EQ(f.reply, kCommand3Data);
  EXPECT_EQ(f.line.session.responseCode, 0x00);
  EXPECT_EQ(f.line.session.deviceStatus, 0x40);
  EXPECT_EQ(f.display.attempts, std::vector<int>{1});
  EXPECT_TRUE(f.display.lines.empty());

  // The request as it went out: 5 preambles, the long address, command 3.
  const std::vector<uint8_t> expected = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x82, 0x91,
                                         0x22, 0x00, 0x01, 0x02, 0x03, 0x00, 0x33 ^ 0x03 ^ 0x01};
  f.line.ExpectSentTimes(expected, 1);
  EXPECT_EQ(LongRequest(3, {}), expected);
}

TEST_P(ExchangeTest, RequestDataAndPreambleCountGoIntoTheFrame) {
  struct Case {
    const char* name;
    uint8_t preambleCount;
    size_t preamblesSent;
  };
  const Case cases[] = {{"4 is too few", 4, 20}, {"5", 5, 5}, {"20", 20, 20}, {"21", 21, 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExchangeFixture f(Answering({0x01}), *GetParam());
    EXPECT_EQ(f.Exchange(6, {0x07}, 1, Device(c.preambleCount)), 1 * 256);
    const std::vector<uint8_t> sent = f.line.SentBytes();
    ASSERT_EQ(sent.size(), c.preamblesSent + 9 + 1);
    EXPECT_EQ(sent[c.preamblesSent], kLongRequestDelimiter);
    EXPECT_EQ(sent[c.preamblesSent + 6], 6);     // command
    EXPECT_EQ(sent[c.preamblesSent + 7], 1);     // byte count
    EXPECT_EQ(sent[c.preamblesSent + 8], 0x07);  // data
    EXPECT_EQ(ComputeChecksum(sent.data() + c.preamblesSent, 10), 0);
    f.ExpectRequestSent(6, {0x07}, 1, Device(c.preambleCount));
  }
}

TEST_P(ExchangeTest, KeyWaitingStopsBeforeAnythingIsSent) {
  ExchangeFixture f(Answering(kCommand3Data), *GetParam());
  f.display.keyAfterAttempts = 0;
  f.line.session.responseCode = 0x55;
  f.line.session.deviceStatus = 0x55;
  EXPECT_EQ(f.Exchange(3, {}, 24), kExchangeKeyWaiting);
  EXPECT_TRUE(f.display.attempts.empty());
  EXPECT_TRUE(f.line.SentBytes().empty());
  EXPECT_TRUE(f.line.RtsOnTimes().empty());
  f.ExpectRequestSent(3, {}, 0);
  EXPECT_EQ(f.line.session.responseCode, 0);
  EXPECT_EQ(f.line.session.deviceStatus, 0);
}

TEST_P(ExchangeTest, KeyPressedDuringRetriesEndsBeforeTheNextAttempt) {
  ExchangeFixture f([](const std::vector<uint8_t>&) { return std::vector<uint8_t>{}; },
                    *GetParam());
  f.display.keyAfterAttempts = 2;
  EXPECT_EQ(f.Exchange(3, {}, 24), kExchangeKeyWaiting);
  EXPECT_EQ(f.display.attempts, (std::vector<int>{1, 2}));
  EXPECT_EQ(f.line.instrument.FramesHeard(), 2);
  f.ExpectRequestSent(3, {}, 2);
}

TEST_P(ExchangeTest, ValidReplyOnTheThirdAttempt) {
  ExchangeFixture f(Answering(kCommand3Data), *GetParam());
  sim::ReplyFault silent;
  silent.replies = 2;
  silent.silence = true;
  f.line.line->AddReplyFault(silent);
  EXPECT_EQ(f.Exchange(3, {}, 24), 24 * 256);
  EXPECT_EQ(f.display.attempts, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(f.line.instrument.FramesHeard(), 3);
  EXPECT_EQ(f.line.RtsOnTimes().size(), 3u);
  f.ExpectRequestSent(3, {}, 3);
}

TEST_P(ExchangeTest, TenAttemptsWithoutAnswerFail) {
  ExchangeFixture f([](const std::vector<uint8_t>&) { return std::vector<uint8_t>{}; },
                    *GetParam());
  EXPECT_EQ(f.Exchange(3, {}, 24), kExchangeFailed);
  EXPECT_EQ(f.display.attempts, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  EXPECT_EQ(f.line.instrument.FramesHeard(), 10);
  f.ExpectRequestSent(3, {}, 10);
}

TEST_P(ExchangeTest, BusyLineCountsAsAFailedAttempt) {
  ExchangeFixture f(Answering(kCommand3Data), *GetParam());
  // Another station talks for the first 0.6 s: build A gives up on the first
  // attempt without sending; build B talks over it and is flushed.
  f.line.line->AddTraffic(f.line.clock.NowUs(), 600'000);
  EXPECT_EQ(f.Exchange(3, {}, 24), 24 * 256);
  if (GetParam()->quietLineCheck) {
    EXPECT_EQ(f.display.attempts, (std::vector<int>{1, 2}));
    EXPECT_EQ(f.line.instrument.FramesHeard(), 1);
    // The busy attempt keyed nothing.
    f.ExpectRequestSent(3, {}, 1);
  } else {
    // Every attempt of build B goes out, over the other station or not.
    f.ExpectRequestSent(3, {}, f.display.attempts.size());
  }
}

TEST_P(ExchangeTest, GarbageAndThreePreamblesBeforeTheReply) {
  ExchangeFixture f(Answering(kCommand3Data, 0, 3), *GetParam());
  sim::ReplyFault garbage;
  garbage.garbageBefore = {0x00, 0x7E};
  f.line.line->AddReplyFault(garbage);
  EXPECT_EQ(f.Exchange(3, {}, 24), 24 * 256);
  EXPECT_EQ(f.line.session.rxData[0], 0x00);
  EXPECT_EQ(f.line.session.rxData[1], 0x7E);
  EXPECT_EQ(f.line.session.rxData[5], kLongReplyDelimiter);
  EXPECT_EQ(f.reply, kCommand3Data);
  f.ExpectRequestSent(3, {}, 1);
}

TEST_P(ExchangeTest, ReplyForAnotherCommandOfASimilarDeviceIsRejected) {
  // Device number 00 00 05 asked for command 1; the reply echoes command 2.
  // Every echoed byte counts, so this never passes.
  DeviceIdentity device = Device();
  device.deviceId[2] = 0x05;
  ExchangeFixture f(
      [](const std::vector<uint8_t>& frame) {
        std::vector<uint8_t> wrong = frame;
        wrong[6] = 2;
        return GoodReply(wrong, 0, 0, {0x0C, 0x42, 0x48, 0x00, 0x00});
      },
      *GetParam());
  EXPECT_EQ(f.Exchange(1, {}, 5, device), kExchangeFailed);
  EXPECT_EQ(f.line.instrument.FramesHeard(), 10);
  f.ExpectRequestSent(1, {}, 10, device);
}

TEST_P(ExchangeTest, Command38WithNoDataSucceedsWithZero) {
  ExchangeFixture f(Answering({}), *GetParam());
  EXPECT_EQ(ExchangeCommand(f.line.session, f.link, nullptr, 0, nullptr, 0, Device(), 38), 0);
  EXPECT_EQ(f.display.attempts, std::vector<int>{1});
  f.ExpectRequestSent(38, {}, 1);
}

TEST_P(ExchangeTest, ShowsEveryReplyAndPausesOneSecond) {
  ExchangeFixture f(Answering({}, 0, 2), *GetParam());
  f.line.session.showReceivedBytes = 1;
  const uint64_t startUs = f.line.clock.NowUs();
  EXPECT_EQ(f.Exchange(1, {}, 5), 0);
  ASSERT_EQ(f.display.lines.size(), 1u);
  EXPECT_EQ(f.display.lines[0], "ff ff 86 91 22 0 1 2 1 2 0 0 35 ");
  EXPECT_EQ(f.display.pauses, std::vector<uint32_t>{1000});
  EXPECT_GE(f.line.clock.NowUs() - startUs, 1'000'000u);
  f.ExpectRequestSent(1, {}, 1);
}

TEST_P(ExchangeTest, ShowsRejectedRepliesToo) {
  ExchangeFixture f(
      [](const std::vector<uint8_t>&) {
        return std::vector<uint8_t>{0x0A, 0xFF};
      },
      *GetParam());
  f.line.session.showReceivedBytes = 1;
  EXPECT_EQ(f.Exchange(3, {}, 24), kExchangeFailed);
  ASSERT_EQ(f.display.lines.size(), 10u);
  EXPECT_EQ(f.display.lines[9], "a ff ");
  EXPECT_EQ(f.display.pauses.size(), 10u);
  f.ExpectRequestSent(3, {}, 10);
}

TEST(FormatReceivedBytesTest, LowerCaseHexWithoutLeadingZeros) {
  const uint8_t bytes[] = {0x00, 0x0A, 0x10, 0xFF, 0x7E};
  char line[3 * sizeof bytes + 1];
  FormatReceivedBytes(bytes, sizeof bytes, line);
  EXPECT_STREQ(line, "0 a 10 ff 7e ");
  FormatReceivedBytes(bytes, 0, line);
  EXPECT_STREQ(line, "");
}

// One good reply to command 3 (capacity 24, data 4 bytes), damaged in one
// named way per row.
struct Damage {
  const char* name;
  // Changes the good reply (preambles first) and may add a line fault.
  std::function<void(std::vector<uint8_t>& reply, sim::ReplyFault& fault)> apply;
  uint16_t expected;
  uint8_t expectedResponseCode = 0;
};

// The reply bytes are 5 preambles, then: 5 delimiter, 6..10 address,
// 11 command, 12 byte count, 13 response code, 14 device status, 15..18
// data, 19 check byte.
constexpr size_t kDelimiterAt = 5;
constexpr size_t kByteCountAt = 12;
constexpr size_t kCheckAt = 19;

void FixCheckByte(std::vector<uint8_t>& r) {
  r.back() = ComputeChecksum(r.data() + kDelimiterAt, r.size() - kDelimiterAt - 1);
}

TEST_P(ExchangeTest, DamagedReplies) {
  using R = std::vector<uint8_t>;
  using F = sim::ReplyFault;
  const uint16_t ok = 4 * 256;
  const uint16_t failed = kExchangeFailed;
  const Damage rows[] = {
      {"intact", [](R&, F&) {}, ok},
      {"check byte wrong", [](R& r, F&) { r[kCheckAt] ^= 0x01; }, failed},
      {"a data byte flipped", [](R& r, F&) { r[16] ^= 0x80; }, failed},
      {"one preamble only", [](R& r, F&) { r.erase(r.begin(), r.begin() + 4); }, failed},
      {"no preamble", [](R& r, F&) { r.erase(r.begin(), r.begin() + 5); }, failed},
      {"short-frame delimiter",
       [](R& r, F&) {
         r[kDelimiterAt] = kShortReplyDelimiter;
         FixCheckByte(r);
       },
       failed},
      {"burst-mode bit in the address",
       [](R& r, F&) {
         r[6] |= 0x40;
         FixCheckByte(r);
       },
       ok},
      {"primary-master bit missing",
       [](R& r, F&) {
         r[6] &= 0x7F;
         FixCheckByte(r);
       },
       failed},
      {"other device type",
       [](R& r, F&) {
         r[7] ^= 0x01;
         FixCheckByte(r);
       },
       failed},
      {"other device number",
       [](R& r, F&) {
         r[10] ^= 0x04;
         FixCheckByte(r);
       },
       failed},
      {"command echo differs",
       [](R& r, F&) {
         r[11] = 4;
         FixCheckByte(r);
       },
       failed},
      {"byte count 1",
       [](R& r, F&) {
         r[kByteCountAt] = 1;
         FixCheckByte(r);
       },
       failed},
      {"byte count 0",
       [](R& r, F&) {
         r[kByteCountAt] = 0;
         FixCheckByte(r);
       },
       failed},
      {"byte count beyond the reply",
       [](R& r, F&) {
         r[kByteCountAt] = 20;
         FixCheckByte(r);
       },
       failed},
      {"data longer than the reply room: a later revision's reply, cut",
       [](R& r, F&) {
         r.insert(r.begin() + kCheckAt, 21, 0x00);
         r[kByteCountAt] = 2 + 25;
         FixCheckByte(r);
       },
       24 * 256},
      {"data longer than the reply room with a wrong check byte",
       [](R& r, F&) {
         r.insert(r.begin() + kCheckAt, 21, 0x00);
         r[kByteCountAt] = 2 + 25;
       },
       failed},
      {"parity flag beyond the reply room, inside the frame",
       [](R& r, F& f) {
         r.insert(r.begin() + kCheckAt, 21, 0x00);
         r[kByteCountAt] = 2 + 25;
         FixCheckByte(r);
         f.flags = {{-2, kParityError}};
       },
       failed},
      {"check byte missing", [](R& r, F&) { r.pop_back(); }, failed},
      {"cut after the address", [](R& r, F&) { r.resize(kDelimiterAt + 6); }, failed},
      {"cut after the command", [](R& r, F&) { r.resize(kDelimiterAt + 7); }, failed},
      {"parity flag on the check byte",
       [](R&, F& f) {
         f.flags = {{-1, kParityError}};
       },
       failed},
      {"framing flag on the delimiter",
       [](R&, F& f) {
         f.flags = {{int{kDelimiterAt}, kFramingError}};
       },
       failed},
      {"overrun flag on a data byte",
       [](R&, F& f) {
         f.flags = {{17, kOverrunError}};
       },
       failed},
      {"parity flag on a preamble",
       [](R&, F& f) {
         f.flags = {{1, kParityError}};
       },
       ok},
      {"parity flag on a byte after the frame",
       [](R& r, F& f) {
         r.push_back(0x00);
         f.flags = {{-1, kParityError}};
       },
       ok},
      {"break bit alone on the check byte",
       [](R&, F& f) {
         f.flags = {{-1, kBreakDetected}};
       },
       ok},
      {"response code 0x40",
       [](R& r, F&) {
         r[13] = 0x40;
         FixCheckByte(r);
       },
       ok, 0x40},
      {"response code with the communication-error bit",
       [](R& r, F&) {
         r[13] = 0x82;
         FixCheckByte(r);
       },
       ok, 0x82},
  };
  for (const Damage& row : rows) {
    SCOPED_TRACE(row.name);
    ExchangeFixture f([](const std::vector<uint8_t>&) { return std::vector<uint8_t>{}; },
                      *GetParam());
    // Line flags are staged on the line as each reply is made, so they hit
    // that reply only.
    f.line.instrument.SetAnswer([&row, &f](const std::vector<uint8_t>& frame) {
      std::vector<uint8_t> r = GoodReply(frame, 0, 0, {0x0C, 0x42, 0x48, 0x00});
      sim::ReplyFault lineFault;
      lineFault.replies = 1;
      row.apply(r, lineFault);
      if (!lineFault.flags.empty()) f.line.line->AddReplyFault(lineFault);
      return r;
    });
    f.line.session.deviceStatus = 0x5A;
    const uint16_t r = f.Exchange(3, {}, 24);
    EXPECT_EQ(r, row.expected);
    if ((row.expected & 0xFF) == 0) {
      EXPECT_EQ(f.line.session.responseCode, row.expectedResponseCode);
      EXPECT_EQ(std::vector<uint8_t>(f.reply.begin(), f.reply.begin() + 4),
                (std::vector<uint8_t>{0x0C, 0x42, 0x48, 0x00}));
      EXPECT_EQ(f.display.attempts.size(), 1u);
      f.ExpectRequestSent(3, {}, 1);
    } else {
      // Nothing of a frame that failed a check is taken: the status bytes
      // are cleared and the reply buffer is as it was passed.
      EXPECT_EQ(f.line.session.responseCode, 0);
      EXPECT_EQ(f.line.session.deviceStatus, 0);
      EXPECT_EQ(f.reply, std::vector<uint8_t>(24, 0xEE));
      EXPECT_EQ(f.display.attempts.size(), 10u);
      EXPECT_EQ(f.line.instrument.FramesHeard(), 10);
      f.ExpectRequestSent(3, {}, 10);
    }
  }
}

TEST_P(ExchangeTest, LongerRepliesAreCutToTheCapacityOrRefusedWhole) {
  // Data of exactly the capacity fits; a longer reply hands over the first
  // `capacity` bytes; the bytes after the buffer never change.
  ExchangeFixture f(Answering({1, 2, 3, 4}, 0x08), *GetParam());
  std::vector<uint8_t> buffer(8, 0xEE);
  EXPECT_EQ(ExchangeCommand(f.line.session, f.link, nullptr, 0, buffer.data(), 4, Device(), 3),
            4 * 256);
  EXPECT_EQ(buffer, (std::vector<uint8_t>{1, 2, 3, 4, 0xEE, 0xEE, 0xEE, 0xEE}));
  buffer.assign(8, 0xEE);
  EXPECT_EQ(ExchangeCommand(f.line.session, f.link, nullptr, 0, buffer.data(), 3, Device(), 3),
            3 * 256);
  EXPECT_EQ(buffer, (std::vector<uint8_t>{1, 2, 3, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}));
  EXPECT_EQ(f.line.session.responseCode, 0x08);
  // Where the whole reply is the result, a longer one is refused, and not
  // asked for again: the same reply would come back.
  buffer.assign(8, 0xEE);
  EXPECT_EQ(ExchangeCommand(f.line.session, f.link, nullptr, 0, buffer.data(), 3, Device(), 3,
                            LongerReply::kRefuse),
            kExchangeReplyTooLong);
  EXPECT_EQ(buffer, std::vector<uint8_t>(8, 0xEE));
  EXPECT_EQ(f.line.session.responseCode, 0);
  // One attempt for each reply.
  f.ExpectRequestSent(3, {}, 3);
}

// A reply longer than the receive room (60 characters, preambles included)
// cannot be checked to its end; when what came of it is the answer to the
// request, the request is not sent again, so a write is not carried out
// again either. A damaged start, or a reply cut short by a pause rather
// than by the room, is asked for again as before.
TEST_P(ExchangeTest, AReplyLongerThanTheReceiveRoomEndsTheAttempts) {
  const std::vector<uint8_t> fifty(50, 0x5A);
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    LongerReply longer;
    std::vector<sim::ReplyFault> faults;
    uint16_t result;
    size_t sent;
  };
  sim::ReplyFault parity;
  parity.flags = {{6, kParityError}};  // the first address byte, after 5 preambles
  const Case cases[] = {
      {"50 data bytes, the whole reply wanted",
       fifty,
       LongerReply::kRefuse,
       {},
       kExchangeReplyTooLong,
       1},
      {"50 data bytes, a cut one would do", fifty, LongerReply::kCut, {}, kExchangeReplyTooLong, 1},
      {"44 data bytes fill the room exactly",
       std::vector<uint8_t>(44, 0x11),
       LongerReply::kRefuse,
       {},
       44 * 256,
       1},
      {"a parity error in the frame's start",
       fifty,
       LongerReply::kRefuse,
       {parity},
       kExchangeFailed,
       kExchangeAttempts},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExchangeFixture f(Answering(c.data), *GetParam());
    for (const sim::ReplyFault& fault : c.faults) f.line.line->AddReplyFault(fault);
    std::vector<uint8_t> buffer(kMaxRequestData, 0xEE);
    const ExchangeResult result(ExchangeCommand(f.line.session, f.link, nullptr, 0, buffer.data(),
                                                kMaxRequestData, Device(), 128, c.longer));
    EXPECT_EQ(result.Value(), c.result);
    EXPECT_EQ(result.TooLong(), c.result == kExchangeReplyTooLong);
    f.ExpectRequestSent(128, {}, c.sent);
  }
}

TEST(ExchangeResultTest, NamesTheOutcome) {
  EXPECT_TRUE(ExchangeResult(24 * 256).RepliedWith(24));
  EXPECT_EQ(ExchangeResult(24 * 256).DataCount(), 24);
  EXPECT_TRUE(ExchangeResult(0).RepliedWith(0));
  EXPECT_TRUE(ExchangeResult(kExchangeFailed).NoReply());
  EXPECT_FALSE(ExchangeResult(kExchangeFailed).Replied());
  EXPECT_EQ(ExchangeResult(kExchangeFailed).DataCount(), 0);
  EXPECT_TRUE(ExchangeResult(kExchangeKeyWaiting).KeyWaiting());
  EXPECT_FALSE(ExchangeResult(kExchangeKeyWaiting).RepliedWith(0));
  // An answer too long to be taken is, to a screen, no reply it can use.
  EXPECT_TRUE(ExchangeResult(kExchangeReplyTooLong).TooLong());
  EXPECT_TRUE(ExchangeResult(kExchangeReplyTooLong).NoReply());
  EXPECT_FALSE(ExchangeResult(kExchangeReplyTooLong).Replied());
}

TEST(ExchangeCommandTest, RequestTooLongForTheFrameBufferIsNotSent) {
  ExchangeFixture f(Answering({}));
  const std::vector<uint8_t> request(80, 0x11);
  EXPECT_EQ(f.Exchange(200, request, 0, Device(20)), kExchangeFailed);
  EXPECT_TRUE(f.line.SentBytes().empty());
  f.line.ExpectSentTimes({}, 0);
}

TEST(ExchangeCommandTest, NoPortFailsAfterTenAttempts) {
  testing::LineSession session;
  VirtualClock clock;
  FakeDisplay display(clock);
  ModemLineTransport modemLine(ModemPort(), kBuildBTiming, clock);
  const LinkContext link{modemLine, display};
  uint8_t reply[24];
  EXPECT_EQ(ExchangeCommand(session, link, nullptr, 0, reply, 24, Device(), 3), kExchangeFailed);
  EXPECT_EQ(display.attempts.size(), 10u);
}

}  // namespace
}  // namespace hart
