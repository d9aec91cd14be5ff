/*
 * Checks the HART-IP version 2 message bodies and headers: Direct PDUs, the audit log,
 * subscriptions and the framing around them. The tests encode a structure, compare it with bytes
 * laid out by hand, parse those bytes and expect the structure back. The damage tables then change
 * a good body in one way and expect the parser to name the fault. Offsets in those tables are tied
 * to kRequest, kResponse and SampleLog, so a change to one of these samples means going through
 * the rows that use it.
 */
#include "core/hartip_v2.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

namespace hart::hartip {
namespace {

// A Direct PDU request for command 0 (no data), command 48 with one data
// byte and the extended command 533 (Write Subscription); and its reply.
const std::vector<uint8_t> kRequest = {
    0x00, 0x00,                                                  // statuses
    0x00, 0x00, 0x00,                                            // command 0, no data
    0x00, 0x30, 0x01, 0x07,                                      // command 48, 1 byte
    0x02, 0x15, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01,  // 533, every device
};
// In a reply the byte count includes the response code: 3 means the code and two data bytes, 1 the
// code alone. The damage rows address the two byte counts at offsets 4 and 10.
const std::vector<uint8_t> kResponse = {
    0x40, 0x00,                          // statuses (configuration changed)
    0x00, 0x00, 0x03, 0x00, 0xfe, 0x26,  // command 0: code 0, data fe 26
    0x00, 0x30, 0x01, 0x08,              // command 48: code 8, no data
};

TEST(DirectPdu, EncodesAndParsesBothWays) {
  DirectPdu request;
  // Each entry is command number, response code and data. A request does not carry the response
  // code, so it has to stay 0 here for the parsed request to compare equal.
  request.commands = {{0, 0, {}}, {48, 0, {0x07}}, {533, 0, {0, 0, 0, 0, 0, 0, 1}}};
  EXPECT_EQ(EncodeDirectRequest(request), kRequest);
  DirectPdu parsed;
  ASSERT_EQ(ParseDirectRequest(kRequest.data(), kRequest.size(), parsed), DirectCheck::kOk);
  EXPECT_EQ(parsed, request);

  DirectPdu response;
  response.deviceStatus = 0x40;
  response.commands = {{0, 0, {0xfe, 0x26}}, {48, 8, {}}};
  EXPECT_EQ(EncodeDirectResponse(response), kResponse);
  // The same object still holds the parsed request; the parser must replace its commands, not
  // append to them, for the comparison to hold.
  ASSERT_EQ(ParseDirectResponse(kResponse.data(), kResponse.size(), parsed), DirectCheck::kOk);
  EXPECT_EQ(parsed, response);
}

// An encoder answers with an empty vector when the content does not fit the format. The byte count
// is one byte: 255 data bytes just fit in a request, but in a reply the response code makes it
// 256.
TEST(DirectPdu, RefusesWhatItCannotSay) {
  DirectPdu pdu;
  EXPECT_TRUE(EncodeDirectRequest(pdu).empty()) << "no command";
  pdu.commands = {{1, 0, std::vector<uint8_t>(255, 0)}};
  EXPECT_EQ(EncodeDirectRequest(pdu).size(), 2u + 3 + 255);
  EXPECT_TRUE(EncodeDirectResponse(pdu).empty()) << "255 bytes and a response code";
  // Each command fits by itself, but 70 of them at 3 + 255 bytes, plus the two status bytes, make
  // 18062 bytes.
  pdu.commands.assign(70, {1, 0, std::vector<uint8_t>(255, 0)});
  EXPECT_TRUE(EncodeDirectRequest(pdu).empty()) << "longer than a message";
}

// One damage per row, on the request or the reply above.
TEST(DirectPdu, DamagedBodiesAreRefusedByName) {
  struct Case {
    const char* name;
    bool response;
    std::function<void(std::vector<uint8_t>&)> damage;
    DirectCheck expected;
  };
  // The request is 19 bytes long. Taking 9 off leaves just the first byte of command number 533,
  // so the number itself is cut. The reply cut to 10 bytes ends right after the number of command
  // 48, before its byte count.
  const Case cases[] = {
      {"request intact", false, [](std::vector<uint8_t>&) {}, DirectCheck::kOk},
      {"reply intact", true, [](std::vector<uint8_t>&) {}, DirectCheck::kOk},
      {"empty", false, [](std::vector<uint8_t>& b) { b.clear(); }, DirectCheck::kShort},
      {"one status byte", true, [](std::vector<uint8_t>& b) { b.resize(1); }, DirectCheck::kShort},
      {"statuses only", false, [](std::vector<uint8_t>& b) { b.resize(2); },
       DirectCheck::kNoCommand},
      {"command number cut", false, [](std::vector<uint8_t>& b) { b.resize(b.size() - 9); },
       DirectCheck::kCommandCut},
      {"byte count missing", true, [](std::vector<uint8_t>& b) { b.resize(10); },
       DirectCheck::kCommandCut},
      {"last data cut", false, [](std::vector<uint8_t>& b) { b.pop_back(); },
       DirectCheck::kDataCut},
      {"byte count past the end", true, [](std::vector<uint8_t>& b) { b[4] = 0xff; },
       DirectCheck::kDataCut},
      {"reply without response code", true,
       [](std::vector<uint8_t>& b) {
         // A byte count of 0 leaves no room for the response code. The code is removed too, so the
         // body ends with that command and no stray byte follows.
         b[10] = 0;
         b.pop_back();
       },
       DirectCheck::kNoResponseCode},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> body = c.response ? kResponse : kRequest;
    c.damage(body);
    DirectPdu out;
    const DirectCheck got = c.response ? ParseDirectResponse(body.data(), body.size(), out)
                                       : ParseDirectRequest(body.data(), body.size(), out);
    EXPECT_EQ(got, c.expected) << DirectCheckText(got);
  }
}

// Whatever the bytes, the parsers read inside them (the sanitizer build
// catches a read past the end), and what parses encodes back the same.
TEST(DirectPdu, RandomBodiesStayInBounds) {
  std::mt19937 random(23);
  for (int round = 0; round < 20000; ++round) {
    std::vector<uint8_t> body(random() % 24);
    // About a quarter of the bytes are drawn from 0 to 3. Small byte counts are what let bodies of
    // at most 23 bytes parse often enough to reach the comparison below.
    for (uint8_t& b : body) b = static_cast<uint8_t>(random() % 4 == 0 ? random() % 4 : random());
    DirectPdu out;
    if (ParseDirectRequest(body.data(), body.size(), out) == DirectCheck::kOk) {
      // Equality needs both status bytes kept and no trailing byte silently dropped by the parser.
      EXPECT_EQ(EncodeDirectRequest(out), body);
    }
    if (ParseDirectResponse(body.data(), body.size(), out) == DirectCheck::kOk) {
      EXPECT_EQ(EncodeDirectResponse(out), body);
    }
  }
}

// A log of two records, one IPv4 and one IPv6, shared by the round trip and the damage table.
// Several values are chosen to need their full width: 70'000 sessions and 100'000 publishes exceed
// 16 bits, and port 40313 exceeds the signed 16-bit range.
AuditLog SampleLog() {
  AuditLog log;
  log.startTime = 1'790'000'000;
  log.securityChangeTime = 1'790'000'100;
  log.serverStatus = kServerStatusInsecureAllowed;
  log.sessionsSinceStart = 70'000;
  log.firstRecord = 3;
  AuditRecord v4;
  v4.clientAddress[0] = 10;
  v4.clientAddress[3] = 5;
  v4.clientPort = 40313;
  v4.serverPort = 5094;
  v4.connectTime = 1'790'000'200;
  v4.disconnectTime = 1'790'000'260;
  v4.status = kSessionWritesMade | kSessionTimedOut;
  v4.configChangesAtStart = 7;
  v4.configChangesAtEnd = 9;
  v4.publishCount = 100'000;
  v4.requestCount = 12;
  v4.responseCount = 11;
  // Starts as a copy, so the leading 10 of the address and the counters carry over; just the
  // fields set below differ.
  AuditRecord v6 = v4;
  v6.ipv6 = true;
  v6.clientAddress[15] = 1;  // 10::1 ... enough to be IPv6
  v6.disconnectTime = 0;
  v6.status = kSessionInsecure;
  log.records = {v4, v6};
  return log;
}

TEST(AuditLog, RoundTripsItsLayout) {
  const AuditLog log = SampleLog();
  const std::vector<uint8_t> body = EncodeAuditLogResponse(log);
  // The head takes 26 bytes and a record 58, so this body is 26 + 2 x 58 = 142 bytes long.
  ASSERT_EQ(body.size(), kAuditLogHeadSize + 2 * kAuditRecordSize);
  // The head as laid out: start time, security change, status, sessions,
  // first, count, record size.
  EXPECT_EQ(std::vector<uint8_t>(body.begin() + 16, body.begin() + 26),
            (std::vector<uint8_t>{0x00, 0x01, 0x00, 0x01, 0x11, 0x70, 3, 2, 0, 58}));
  // The first record's client address (IPv4, then no IPv6) and ports.
  EXPECT_EQ(std::vector<uint8_t>(body.begin() + 26, body.begin() + 30),
            (std::vector<uint8_t>{10, 0, 0, 5}));
  // The ports follow 4 bytes of IPv4 and 16 bytes of IPv6 address, hence offsets 20 and 22 in the
  // record. The high byte comes first: 40313 is 0x9D79, so 0x9D is expected here.
  EXPECT_EQ(body[26 + 20], 40313 >> 8);
  EXPECT_EQ(body[26 + 22], 5094 >> 8);
  AuditLog parsed;
  ASSERT_EQ(ParseAuditLogResponse(body.data(), body.size(), parsed), AuditCheck::kOk);
  EXPECT_EQ(parsed, log);
  EXPECT_EQ(SessionFlagNames(parsed.records[0].status), "writes made, timed out");
  // Bits without a name are still shown, by value and lowest first: 0x0420 is 0x0020 and 0x0400.
  EXPECT_EQ(SessionFlagNames(0x0420), "bit 0x0020, bit 0x0400");
  EXPECT_EQ(SessionFlagNames(0), "");

  AuditLog tooMany;
  tooMany.records.resize(kMaxAuditRecords + 1);
  EXPECT_TRUE(EncodeAuditLogResponse(tooMany).empty());
  tooMany.records.resize(kMaxAuditRecords);
  // The largest number of records must leave room for the message header as well, or a full log
  // could be encoded but not sent.
  EXPECT_LE(EncodeAuditLogResponse(tooMany).size() + kHeaderSize, kMaxMessageSizeV2);

  uint8_t request[kAuditLogRequestSize];
  EncodeAuditLogRequest({4, 10}, request);
  AuditLogRequest asked;
  ASSERT_TRUE(ParseAuditLogRequest(request, sizeof request, asked));
  EXPECT_EQ(asked.firstRecord, 4);
  EXPECT_EQ(asked.count, 10);
  EXPECT_FALSE(ParseAuditLogRequest(request, 1, asked));
}

TEST(AuditLog, DamagedAnswersAreRefusedByName) {
  const std::vector<uint8_t> good = EncodeAuditLogResponse(SampleLog());
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> damage;
    AuditCheck expected;
    // Records expected after a successful parse; not looked at in rows that are refused.
    size_t records;
  };
  // Offset 23 is the record count, and 24 and 25 the record size, high byte first. Three records
  // said need 26 + 3 x 58 = 200 bytes where 142 are there. A size below 58 is refused by itself, 0
  // included, although records of no length would always fit.
  const Case cases[] = {
      {"intact", [](std::vector<uint8_t>&) {}, AuditCheck::kOk, 2},
      {"empty", [](std::vector<uint8_t>& b) { b.clear(); }, AuditCheck::kShort, 0},
      {"head cut", [](std::vector<uint8_t>& b) { b.resize(25); }, AuditCheck::kShort, 0},
      {"no records, none said",
       [](std::vector<uint8_t>& b) {
         b.resize(26);
         b[23] = 0;
       },
       AuditCheck::kOk, 0},
      {"a record cut", [](std::vector<uint8_t>& b) { b.pop_back(); }, AuditCheck::kRecordsCut, 0},
      {"more records said than sent", [](std::vector<uint8_t>& b) { b[23] = 3; },
       AuditCheck::kRecordsCut, 0},
      {"record size 57", [](std::vector<uint8_t>& b) { b[25] = 57; }, AuditCheck::kRecordTooSmall,
       0},
      {"record size 0", [](std::vector<uint8_t>& b) { b[25] = 0; }, AuditCheck::kRecordTooSmall, 0},
      {"longer records: the rest skipped",
       [](std::vector<uint8_t>& b) {
         b[25] = 60;
         // Two filler bytes go behind each record to make it 60 long. The first record ends at 26
         // + 58; the parser must step by the size stated in the head, not by 58, to find the
         // second.
         b.insert(b.begin() + 26 + 58, 2, 0xee);
         b.insert(b.end(), 2, 0xee);
       },
       AuditCheck::kOk, 2},
      {"bytes after the records", [](std::vector<uint8_t>& b) { b.push_back(0); }, AuditCheck::kOk,
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> body = good;
    c.damage(body);
    AuditLog out;
    EXPECT_EQ(ParseAuditLogResponse(body.data(), body.size(), out), c.expected);
    if (c.expected == AuditCheck::kOk) {
      ASSERT_EQ(out.records.size(), c.records);
      // The accepted body without records has nothing to compare with the sample.
      if (c.records == 2) {
        EXPECT_EQ(out.records, SampleLog().records);
      }
    }
  }
}

// Seven bytes: the five-byte unique id, then the flags with the high byte first, here 0x0005. An
// id left at zero stands for every device, which is how command 533 in kRequest uses it.
TEST(Subscription, CarriesIdentifierAndFlags) {
  Subscription s;
  s.uniqueId[0] = 0xe0;
  s.uniqueId[1] = 0x26;
  s.uniqueId[4] = 0x07;
  s.flags = kSubscribeProcessData | kSubscribeDeviceStatus;
  uint8_t data[kSubscriptionSize];
  EncodeSubscription(s, data);
  EXPECT_EQ(std::vector<uint8_t>(data, data + kSubscriptionSize),
            (std::vector<uint8_t>{0xe0, 0x26, 0, 0, 0x07, 0x00, 0x05}));
  Subscription parsed;
  ASSERT_TRUE(ParseSubscription(data, sizeof data, parsed));
  EXPECT_EQ(parsed, s);
  EXPECT_FALSE(parsed.EveryDevice());
  EXPECT_TRUE(Subscription{}.EveryDevice());
  EXPECT_FALSE(ParseSubscription(data, 6, parsed));
  uint8_t id[kUniqueIdSize];
  // A query carries the unique id alone, so five bytes are enough and the flags are not needed.
  EXPECT_TRUE(ParseSubscriptionQuery(data, 5, id));
  EXPECT_FALSE(ParseSubscriptionQuery(data, 4, id));

  EXPECT_EQ(SubscriptionFlagNames(0x0005), "process data, device status");
  // 0x800a is 0x8000, 0x0008 and 0x0002, named from the lowest bit up. With no flag set the text
  // is "none", whereas SessionFlagNames gives an empty string.
  EXPECT_EQ(SubscriptionFlagNames(0x800a),
            "event notification, device configuration, device-specific");
  EXPECT_EQ(SubscriptionFlagNames(0x0100), "bit 0x0100");
  EXPECT_EQ(SubscriptionFlagNames(0), "none");
}

// Version 2's header: version 1 and 2 both read, each with its longest
// message; version 2's refusals in words.
TEST(HartIpVersion2, HeadersAndRefusals) {
  struct Case {
    uint8_t version;
    uint16_t byteCount;
    // The result expected from ParseHeader and from ParseHeaderV2 for the same bytes.
    HeaderCheck v1, v2;
  };
  // Length is judged before version in ParseHeader: version 2 gives kBadVersion at 13 bytes but
  // kTooLong above kMaxMessageSize. ParseHeaderV2 picks the limit by the version in the header, so
  // a version 1 message does not gain the longer one.
  const Case cases[] = {
      {1, 13, HeaderCheck::kOk, HeaderCheck::kOk},
      {2, 13, HeaderCheck::kBadVersion, HeaderCheck::kOk},
      {3, 13, HeaderCheck::kBadVersion, HeaderCheck::kBadVersion},
      {0, 13, HeaderCheck::kBadVersion, HeaderCheck::kBadVersion},
      {1, static_cast<uint16_t>(kMaxMessageSize + 1), HeaderCheck::kTooLong, HeaderCheck::kTooLong},
      {2, static_cast<uint16_t>(kMaxMessageSize + 1), HeaderCheck::kTooLong, HeaderCheck::kOk},
      {2, static_cast<uint16_t>(kMaxMessageSizeV2 + 1), HeaderCheck::kTooLong,
       HeaderCheck::kTooLong},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("version " + std::to_string(c.version) + ", " + std::to_string(c.byteCount));
    std::vector<uint8_t> message(c.byteCount, 0);
    message[0] = c.version;
    message[2] = static_cast<uint8_t>(MessageId::kDirectPdu);
    // The byte count sits in bytes 6 and 7, high byte first, and covers the whole message with its
    // header.
    message[6] = static_cast<uint8_t>(c.byteCount >> 8);
    message[7] = static_cast<uint8_t>(c.byteCount);
    Header h;
    EXPECT_EQ(ParseHeader(message.data(), message.size(), h), c.v1);
    EXPECT_EQ(ParseHeaderV2(message.data(), message.size(), h), c.v2);
  }
  Header h;
  h.id = MessageId::kReadAuditLog;
  const uint8_t body[] = {0, 5};
  const std::vector<uint8_t> message = EncodeMessageV2(h, body, sizeof body);
  // The count is 10: 8 header bytes and 2 of body.
  EXPECT_EQ(message, (std::vector<uint8_t>{2, 0, 5, 0, 0, 0, 0, 10, 0, 5}));
  std::vector<uint8_t> longest(kMaxMessageSizeV2 - kHeaderSize);
  EXPECT_EQ(EncodeMessageV2(h, longest.data(), longest.size()).size(), kMaxMessageSizeV2);
  // One byte over the limit gives an empty message instead of a shortened one.
  longest.push_back(0);
  EXPECT_TRUE(EncodeMessageV2(h, longest.data(), longest.size()).empty());

  // The framer takes its length limit from the caller, so a version 2 stream has to be given the
  // version 2 maximum.
  StreamFramer framer(kMaxMessageSizeV2);
  framer.Feed(message.data(), message.size());
  std::vector<uint8_t> out;
  EXPECT_EQ(framer.Next(out), StreamFramer::Result::kMessage);
  EXPECT_EQ(out, message);

  // The second argument is the version the server offers; it shows up in this text, while the
  // refusals below read the same without it.
  EXPECT_EQ(SessionRefusalText(kStatusVersionNotSupported, 1),
            "HART-IP version not supported (the server speaks version 1 at most)");
  EXPECT_EQ(SessionRefusalText(kStatusSecurityNotInitialised, 2),
            "security not initialised (the server has no keys)");
  EXPECT_EQ(SessionRefusalText(kStatusInsecureSessionExists, 2),
            "an insecure session already exists");
  EXPECT_EQ(SessionRefusalText(kStatusAllSessionsInUse, 2), "all sessions in use");
  // A status without a text of its own is reported by number, so an unfamiliar refusal still says
  // something.
  EXPECT_EQ(SessionRefusalText(99, 2), "status 99");
}

}  // namespace
}  // namespace hart::hartip
