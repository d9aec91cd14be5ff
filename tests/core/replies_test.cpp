/*
 * Checks the decoders that turn the data bytes of command replies into structs and texts. Each
 * decoder takes a pointer, a count and an output, and returns false when the count fits none of
 * its layouts. The count also decides how many variables there are and which optional fields are
 * present. Float and Join put the wire bytes together, so a test shows the fields in the order in
 * which they are sent.
 */
#include "core/replies.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace hart {
namespace {

std::vector<uint8_t> Float(float value) {
  uint8_t wire[4];
  FloatToWire(value, wire);
  return {wire, wire + 4};
}

template <typename... Parts>
std::vector<uint8_t> Join(const Parts&... parts) {
  std::vector<uint8_t> out;
  (out.insert(out.end(), parts.begin(), parts.end()), ...);
  return out;
}

// Every decoder refuses a count that is not its command's, and reads nothing
// beyond the count it is given (the sanitizer build would see it).
TEST(RepliesTest, CountsOutsideTheLayoutsAreRefused) {
  struct Case {
    const char* name;
    size_t good;
    std::vector<size_t> bad;
    // Each decoder fills a different type, so a lambda without captures hides its output and fits
    // one plain function pointer.
    bool (*decode)(const uint8_t*, size_t);
  };
  // The bad counts lie next to the good layouts. Command 3 is 4 bytes of current and 5 for each
  // variable, so 14 is two variables, while 4 alone has none and is refused. Command 9 is a status
  // byte, 8 bytes a slot and 4 of time stamp: 13 is one slot, and 1 + 9 * 8 = 73 would be nine
  // slots.
  const Case cases[] = {
      {"identity",
       12,
       {0, 11},
       [](const uint8_t* d, size_t n) {
         IdentityReply r;
         return DecodeIdentity(d, n, r);
       }},
      {"command 3",
       14,
       {0, 4, 8, 10, 23, 25},
       [](const uint8_t* d, size_t n) {
         DynamicVariables r;
         return DecodeCommand3(d, n, r);
       }},
      {"command 13",
       21,
       {20, 22},
       [](const uint8_t* d, size_t n) {
         TagDescriptorDate r;
         return DecodeCommand13(d, n, r);
       }},
      {"command 12",
       24,
       {23, 25},
       [](const uint8_t* d, size_t n) {
         std::string r;
         return DecodeCommand12(d, n, r);
       }},
      {"command 16",
       3,
       {2, 4},
       [](const uint8_t* d, size_t n) {
         uint32_t r;
         return DecodeCommand16(d, n, r);
       }},
      {"command 15",
       17,
       {16},
       [](const uint8_t* d, size_t n) {
         OutputInformation r;
         return DecodeCommand15(d, n, r);
       }},
      {"command 9",
       1 + 8 + 4,
       {0, 1, 8, 10, 1 + 9 * 8},
       [](const uint8_t* d, size_t n) {
         DeviceVariablesWithStatus r;
         return DecodeCommand9(d, n, r);
       }},
      {"command 20",
       32,
       {31, 33},
       [](const uint8_t* d, size_t n) {
         std::string r;
         return DecodeCommand20(d, n, r);
       }},
      {"command 74",
       8,
       {7},
       [](const uint8_t* d, size_t n) {
         IoCapabilities r;
         return DecodeCommand74(d, n, r);
       }},
      {"command 84",
       48,
       {47},
       [](const uint8_t* d, size_t n) {
         SubDeviceSummary r;
         return DecodeCommand84(d, n, r);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fill value is the same for all commands: acceptance rests on the count, and even the
    // first identity byte need not be 254.
    std::vector<uint8_t> data(c.good, 0x20);
    EXPECT_TRUE(c.decode(data.data(), data.size()));
    for (size_t n : c.bad) {
      std::vector<uint8_t> exact(n, 0x20);  // exactly n bytes, so a read beyond is caught
      EXPECT_FALSE(c.decode(exact.data(), exact.size())) << n;
    }
  }
}

TEST(RepliesTest, IdentityByRevision) {
  const std::vector<uint8_t> revision5 = {254, 0x26, 0x05, 5, 5, 1, 3, 2, 0x00, 0x01, 0x02, 0x03};
  IdentityReply r;
  ASSERT_TRUE(DecodeIdentity(revision5.data(), revision5.size(), r));
  EXPECT_EQ(r.identity.manufacturerId, 0x26);
  EXPECT_EQ(r.identity.deviceId[2], 0x03);
  EXPECT_EQ(r.universalRevision, 5);
  EXPECT_EQ(r.deviceRevision, 1);
  EXPECT_FALSE(r.hasRevision6Fields);
  // Ten more bytes follow the 12 of revision 5. The revision byte itself still says 5, so the
  // longer count is what turns on the revision 7 fields. The counter is bytes 14 and 15, 0x01
  // 0x02, read as 0x0102.
  const std::vector<uint8_t> revision7 =
      Join(revision5, std::vector<uint8_t>{7, 4, 0x01, 0x02, 0x00, 0x00, 0x26, 0x00, 0x26, 1});
  ASSERT_TRUE(DecodeIdentity(revision7.data(), revision7.size(), r));
  EXPECT_EQ(r.replyPreambles, 7);
  EXPECT_EQ(r.maxDeviceVariables, 4);
  EXPECT_TRUE(r.hasRevision7Fields);
  EXPECT_EQ(r.configChangeCounter, 0x0102);
  EXPECT_EQ(r.manufacturerId16, 0x26);
  EXPECT_EQ(r.deviceProfile, 1);
}

TEST(RepliesTest, DynamicVariablesAndOutputInformation) {
  // These are 4 + 2 * 5 = 14 bytes: the loop current, then units and value for each variable.
  const std::vector<uint8_t> two = Join(Float(12.0f), std::vector<uint8_t>{12}, Float(50.0f),
                                        std::vector<uint8_t>{32}, Float(-3.5f));
  DynamicVariables v;
  ASSERT_TRUE(DecodeCommand3(two.data(), two.size(), v));
  EXPECT_FLOAT_EQ(v.loopCurrentMa, 12.0f);
  ASSERT_EQ(v.count, 2);
  EXPECT_EQ(v.variable[1].units, 32);
  EXPECT_FLOAT_EQ(v.variable[1].value, -3.5f);

  // These are 18 bytes, one more than the 17 accepted above; the last one holds the channel flags.
  const std::vector<uint8_t> output =
      Join(std::vector<uint8_t>{0, 1, 7}, Float(200.0f), Float(-10.0f), Float(0.5f),
           std::vector<uint8_t>{1, 250, 1});
  OutputInformation o;
  ASSERT_TRUE(DecodeCommand15(output.data(), output.size(), o));
  EXPECT_EQ(o.transferFunction, 1);
  EXPECT_EQ(o.rangeUnits, 7);
  EXPECT_FLOAT_EQ(o.upperRange, 200.0f);
  EXPECT_FLOAT_EQ(o.lowerRange, -10.0f);
  EXPECT_FLOAT_EQ(o.damping, 0.5f);
  EXPECT_EQ(o.writeProtect, 1);
  EXPECT_TRUE(o.hasChannelFlags);
}

TEST(RepliesTest, DeviceVariablesWithStatusAndTheirWords) {
  // A status byte, two slots of 8 and a time stamp make 21 bytes. A slot is code, classification,
  // units, value and status, so 0x60 belongs to the first slot and 0xB0 to the second.
  const std::vector<uint8_t> data = Join(std::vector<uint8_t>{0x02, 0, 65, 12}, Float(50.0f),
                                         std::vector<uint8_t>{0x60, 244, 84, 39}, Float(4.0f),
                                         std::vector<uint8_t>{0xB0, 0x01, 0x02, 0x03, 0x04});
  DeviceVariablesWithStatus d;
  ASSERT_TRUE(DecodeCommand9(data.data(), data.size(), d));
  EXPECT_EQ(d.extendedStatus, 0x02);
  ASSERT_EQ(d.count, 2);
  EXPECT_EQ(d.slot[1].code, 244);
  EXPECT_FLOAT_EQ(d.slot[1].value, 4.0f);
  EXPECT_TRUE(d.hasTimeStamp);
  EXPECT_EQ(d.timeStamp, 0x01020304u);
  // The top two bits give the quality and the next two the limit. 0x60 is 01 10, poor accuracy and
  // high limited; 0xB0 is 10 11, manual/fixed and constant.
  EXPECT_STREQ(ProcessDataStatusWords(d.slot[0].status), "poor accuracy");
  EXPECT_STREQ(LimitStatusWords(d.slot[0].status), "high limited");
  EXPECT_STREQ(ProcessDataStatusWords(d.slot[1].status), "manual/fixed");
  EXPECT_STREQ(LimitStatusWords(d.slot[1].status), "constant");
  EXPECT_STREQ(ProcessDataStatusWords(0xC0), "good");
  EXPECT_STREQ(ProcessDataStatusWords(0x30), "bad");
}

TEST(RepliesTest, TextsAndTheSubDeviceSummary) {
  std::vector<uint8_t> longTag = {'K', 0xFC, 'H', 'L'};
  // The command always sends 32 bytes, and the text ends at the first zero, so 4 characters come
  // back. 0xFC stays a single byte and is not turned into UTF-8.
  longTag.resize(32, 0);
  std::string text;
  ASSERT_TRUE(DecodeCommand20(longTag.data(), longTag.size(), text));
  EXPECT_EQ(text, "K\xFCHL");

  // 12 bytes, the 32-byte tag and 4 more make 48. Numbers of two bytes have the high byte first,
  // so 0xE0 0x05 is device type 0xE005.
  const std::vector<uint8_t> summary =
      Join(std::vector<uint8_t>{0, 3, 1, 2, 0x00, 0x26, 0xE0, 0x05, 0x0A, 0x0B, 0x0C, 7}, longTag,
           std::vector<uint8_t>{2, 1, 0x00, 0x26});
  SubDeviceSummary s;
  ASSERT_TRUE(DecodeCommand84(summary.data(), summary.size(), s));
  EXPECT_EQ(s.index, 3);
  EXPECT_EQ(s.card, 1);
  EXPECT_EQ(s.channel, 2);
  EXPECT_EQ(s.manufacturerId, 0x26);
  EXPECT_EQ(s.deviceType, 0xE005);
  EXPECT_EQ(s.deviceId[2], 0x0C);
  EXPECT_EQ(s.universalRevision, 7);
  EXPECT_EQ(s.longTag, "K\xFCHL");
  EXPECT_EQ(s.deviceRevision, 2);
  EXPECT_EQ(s.distributorId, 0x26);
}

}  // namespace
}  // namespace hart
