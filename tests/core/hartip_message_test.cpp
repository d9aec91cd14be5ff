/*
 * Checks the HART-IP message layer against bytes written out by hand: the 8-byte header, the
 * session initiate body and the splitting of a TCP stream into messages. Header tests encode and
 * parse the same sample messages, then damage a copy to see each refusal. The StreamFramer tests
 * use the calls in their fixed order, Feed and then Next until it stops giving messages. A byte
 * count that can't be right ends the stream until Reset, because the start of the next message can
 * no longer be known.
 */
#include "core/hartip_message.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

namespace hart::hartip {
namespace {

// A Keep Alive request, sequence 0x1234, and a Token-Passing PDU carrying a
// command 0 request to polling address 1.
const std::vector<uint8_t> kKeepAlive = {1, 0, 2, 0, 0x12, 0x34, 0, 8};
// The byte count 13 is the 8 header bytes and the 5-byte frame, whose check byte is 0x02 ^ 0x81 =
// 0x83.
const std::vector<uint8_t> kPdu = {1, 0, 3, 0, 0, 7, 0, 13, 0x02, 0x81, 0x00, 0x00, 0x83};

TEST(HartIpHeaderTest, EncodesBigEndian) {
  Header h;
  h.type = MessageType::kResponse;
  h.id = MessageId::kSessionInitiate;
  h.status = kStatusTimerAdjusted;
  h.sequence = 0xBEEF;
  h.byteCount = 13;
  uint8_t out[kHeaderSize];
  EncodeHeader(h, out);
  // The bytes are version, type, id, status, then sequence and byte count with the high byte
  // first. The version is not set above, so the 1 comes from the encoder or the default.
  EXPECT_EQ(std::vector<uint8_t>(out, out + kHeaderSize),
            (std::vector<uint8_t>{1, 1, 0, 8, 0xBE, 0xEF, 0, 13}));
}

TEST(HartIpHeaderTest, MessageCountsHeaderAndBody) {
  Header h;
  h.id = MessageId::kTokenPassingPdu;
  h.sequence = 7;
  h.byteCount = 0;  // replaced by the real length
  const uint8_t frame[] = {0x02, 0x81, 0x00, 0x00, 0x83};
  // The count of 0 in the header is ignored; 8 + 5 = 13 goes out.
  EXPECT_EQ(EncodeMessage(h, frame, sizeof frame), kPdu);

  Header parsed;
  ASSERT_EQ(ParseHeader(kPdu.data(), kPdu.size(), parsed), HeaderCheck::kOk);
  EXPECT_EQ(parsed.id, MessageId::kTokenPassingPdu);
  EXPECT_EQ(parsed.sequence, 7);
  EXPECT_EQ(parsed.byteCount, 13);

  std::vector<uint8_t> longest(kMaxFrameSize, 0);
  EXPECT_EQ(EncodeMessage(h, longest.data(), longest.size()).size(), kMaxMessageSize);
  longest.push_back(0);
  // A frame one byte over the limit gives an empty message, not a shortened one, so callers have
  // to look for empty.
  EXPECT_TRUE(EncodeMessage(h, longest.data(), longest.size()).empty());
}

TEST(HartIpHeaderTest, DamagedHeadersAreRefusedByName) {
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> damage;
    HeaderCheck expected;
  };
  // Changes only the count field, so the message no longer matches its own announced length.
  auto setCount = [](std::vector<uint8_t>& m, uint16_t count) {
    m[6] = static_cast<uint8_t>(count >> 8);
    m[7] = static_cast<uint8_t>(count);
  };
  // The message has 13 bytes, so a count of 14 is cut short. A count of 65535 is also more than is
  // there, yet it is named too long: the limit is checked before the bytes at hand. Type 0x10 must
  // be refused and not masked to 0, which would pass as a request.
  const Case cases[] = {
      {"intact", [](std::vector<uint8_t>&) {}, HeaderCheck::kOk},
      {"empty", [](std::vector<uint8_t>& m) { m.clear(); }, HeaderCheck::kShort},
      {"seven bytes", [](std::vector<uint8_t>& m) { m.resize(7); }, HeaderCheck::kShort},
      {"byte count 0", [&](std::vector<uint8_t>& m) { setCount(m, 0); },
       HeaderCheck::kCountUnderHeader},
      {"byte count 7", [&](std::vector<uint8_t>& m) { setCount(m, 7); },
       HeaderCheck::kCountUnderHeader},
      {"byte count one past the frame", [&](std::vector<uint8_t>& m) { setCount(m, 14); },
       HeaderCheck::kCutShort},
      {"body cut", [](std::vector<uint8_t>& m) { m.resize(12); }, HeaderCheck::kCutShort},
      {"longer than any frame", [&](std::vector<uint8_t>& m) { setCount(m, kMaxMessageSize + 1); },
       HeaderCheck::kTooLong},
      {"byte count 65535", [&](std::vector<uint8_t>& m) { setCount(m, 0xFFFF); },
       HeaderCheck::kTooLong},
      {"version 0", [](std::vector<uint8_t>& m) { m[0] = 0; }, HeaderCheck::kBadVersion},
      {"version 2", [](std::vector<uint8_t>& m) { m[0] = 2; }, HeaderCheck::kBadVersion},
      {"type 4", [](std::vector<uint8_t>& m) { m[1] = 4; }, HeaderCheck::kBadType},
      {"reserved bit of the type", [](std::vector<uint8_t>& m) { m[1] = 0x10; },
       HeaderCheck::kBadType},
      {"id 6", [](std::vector<uint8_t>& m) { m[2] = 6; }, HeaderCheck::kBadId},
      {"id 255", [](std::vector<uint8_t>& m) { m[2] = 255; }, HeaderCheck::kBadId},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> message = kPdu;
    c.damage(message);
    Header h;
    const HeaderCheck check = ParseHeader(message.data(), message.size(), h);
    EXPECT_EQ(check, c.expected);
    // A new HeaderCheck value needs its own words, or it falls through to this text.
    EXPECT_STRNE(HeaderCheckText(check), "unknown check");
  }
}

TEST(HartIpHeaderTest, ListedTypesAndIdsPass) {
  // The types are 0 to 3 and 15, with a hole between; the ids 0 to 5 have none. The 30 pairs pass
  // in any combination, since the parser judges the two fields apart.
  for (uint8_t type : {0, 1, 2, 3, 15}) {
    for (uint8_t id = 0; id <= 5; ++id) {
      std::vector<uint8_t> m = kKeepAlive;
      m[1] = type;
      m[2] = id;
      Header h;
      EXPECT_EQ(ParseHeader(m.data(), m.size(), h), HeaderCheck::kOk)
          << int{type} << "/" << int{id};
      EXPECT_EQ(static_cast<uint8_t>(h.type), type);
      EXPECT_EQ(static_cast<uint8_t>(h.id), id);
    }
  }
}

TEST(HartIpSessionInitiateTest, RoundTripAndShortBody) {
  // 0x0001D4C0 is 120000 ms. On the wire the master type takes one byte and the timer four, high
  // byte first.
  SessionInitiate body{kPrimaryMaster, 0x0001D4C0};  // 120 s
  uint8_t wire[kSessionInitiateBodySize];
  EncodeSessionInitiate(body, wire);
  EXPECT_EQ(std::vector<uint8_t>(wire, wire + 5),
            (std::vector<uint8_t>{1, 0x00, 0x01, 0xD4, 0xC0}));
  SessionInitiate back{};
  ASSERT_TRUE(ParseSessionInitiate(wire, sizeof wire, back));
  EXPECT_EQ(back.masterType, kPrimaryMaster);
  EXPECT_EQ(back.inactivityTimerMs, 120'000u);
  // The body is 5 bytes, so 4 are refused, and so is an empty body with a null pointer.
  EXPECT_FALSE(ParseSessionInitiate(wire, 4, back));
  EXPECT_FALSE(ParseSessionInitiate(nullptr, 0, back));
  EXPECT_STREQ(SessionStatusText(kStatusAllSessionsInUse), "all sessions in use");
  // An unlisted status gives null, not a default text, so callers must test the result before
  // printing it.
  EXPECT_EQ(SessionStatusText(200), nullptr);
}

// Takes out the messages that are complete so far. It stops alike when more bytes are needed and
// when the framing is lost, so callers that care ask FramingLost.
std::vector<std::vector<uint8_t>> Drain(StreamFramer& framer) {
  std::vector<std::vector<uint8_t>> out;
  std::vector<uint8_t> message;
  while (framer.Next(message) == StreamFramer::Result::kMessage) out.push_back(message);
  return out;
}

TEST(HartIpStreamFramerTest, SplitsAndJoinsMessagesWhateverTheReads) {
  std::vector<uint8_t> stream = kKeepAlive;
  stream.insert(stream.end(), kPdu.begin(), kPdu.end());
  stream.insert(stream.end(), kKeepAlive.begin(), kKeepAlive.end());
  const std::vector<std::vector<uint8_t>> expected = {kKeepAlive, kPdu, kKeepAlive};

  // Every read size from one byte to the whole stream gives the same messages.
  for (size_t chunk = 1; chunk <= stream.size(); ++chunk) {
    SCOPED_TRACE(chunk);
    StreamFramer framer;
    std::vector<std::vector<uint8_t>> got;
    for (size_t at = 0; at < stream.size(); at += chunk) {
      // The last read may be shorter. With reads of 10 bytes the 29-byte stream arrives as 10, 10
      // and 9, and the first read already holds 2 bytes of the second message.
      framer.Feed(stream.data() + at, std::min(chunk, stream.size() - at));
      for (auto& m : Drain(framer)) got.push_back(m);
    }
    EXPECT_EQ(got, expected);
    // The stream ends on a message boundary, so nothing may be left over.
    EXPECT_EQ(framer.Pending(), 0u);
    EXPECT_FALSE(framer.FramingLost());
  }
}

TEST(HartIpStreamFramerTest, ImpossibleByteCountLosesTheFramingForGood) {
  for (uint16_t count :
       {uint16_t{0}, uint16_t{7}, uint16_t{kMaxMessageSize + 1}, uint16_t{0xFFFF}}) {
    SCOPED_TRACE(count);
    StreamFramer framer;
    // Only the count is changed, so the message is otherwise one the framer would accept. The
    // counts lie just outside both limits and at both ends of the field.
    std::vector<uint8_t> bad = kKeepAlive;
    bad[6] = static_cast<uint8_t>(count >> 8);
    bad[7] = static_cast<uint8_t>(count);
    framer.Feed(kKeepAlive.data(), kKeepAlive.size());
    framer.Feed(bad.data(), bad.size());
    std::vector<uint8_t> message;
    EXPECT_EQ(framer.Next(message), StreamFramer::Result::kMessage);  // the good one before
    EXPECT_EQ(framer.Next(message), StreamFramer::Result::kFramingLost);
    // Nothing after it is read, even a good message.
    framer.Feed(kKeepAlive.data(), kKeepAlive.size());
    EXPECT_EQ(framer.Next(message), StreamFramer::Result::kFramingLost);
    EXPECT_TRUE(framer.FramingLost());
    // The bytes held are dropped with the framing, and later feeds add none.
    EXPECT_EQ(framer.Pending(), 0u);
    framer.Reset();
    framer.Feed(kKeepAlive.data(), kKeepAlive.size());
    EXPECT_EQ(framer.Next(message), StreamFramer::Result::kMessage);
  }
}

TEST(HartIpStreamFramerTest, HoldsNoMoreThanOneUnfinishedMessage) {
  // Seeded random streams of garbage: the framer either yields messages of
  // plausible length or loses the framing; what it holds stays bounded by
  // one message plus the last feed.
  std::mt19937 random(1234);
  for (int round = 0; round < 200; ++round) {
    StreamFramer framer;
    for (int feed = 0; feed < 50 && !framer.FramingLost(); ++feed) {
      std::vector<uint8_t> bytes(random() % 64);
      for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
      framer.Feed(bytes.data(), bytes.size());
      std::vector<uint8_t> message;
      while (framer.Next(message) == StreamFramer::Result::kMessage) {
        ASSERT_GE(message.size(), kHeaderSize);
        ASSERT_LE(message.size(), kMaxMessageSize);
      }
      // A message of the largest size would have been taken out by Next, so what remains is
      // strictly shorter than that.
      ASSERT_LT(framer.Pending(), kMaxMessageSize);
    }
  }
}

}  // namespace
}  // namespace hart::hartip
