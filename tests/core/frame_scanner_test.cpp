/*
 * Plays byte streams to a FrameScanner on a simulated clock and checks which frames it reports and
 * what damage it names. ShortRequest and Answer build wire frames, the tests damage or join them,
 * and FeedAll passes them to one scanner, collecting in order what Hear and Quiet return. The
 * clock only moves forward, and a closing silence brings out a frame that is still unfinished when
 * the bytes end.
 */
#include "core/frame_scanner.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace hart {
namespace {

constexpr uint64_t kCharUs = WireTimeUs(1);

std::vector<uint8_t> ShortRequest(uint8_t address, uint8_t command) {
  uint8_t frame[32];
  // Without data the frame takes 10 bytes: 5 preambles, delimiter, address, command, byte count
  // and check byte.
  return {frame, frame + BuildShortRequest(frame, sizeof frame, 5, address, command, nullptr, 0)};
}

// A reply or burst frame: preambles, delimiter, address, command, status
// bytes and data, check byte.
std::vector<uint8_t> Answer(uint8_t delimiter, std::vector<uint8_t> address, uint8_t command,
                            std::vector<uint8_t> data) {
  std::vector<uint8_t> out(3, kPreamble);
  out.push_back(delimiter);
  out.insert(out.end(), address.begin(), address.end());
  out.push_back(command);
  // The byte count includes the response code and device status, so 5 data bytes give 7.
  out.push_back(static_cast<uint8_t>(2 + data.size()));
  out.push_back(0);     // response code
  out.push_back(0x40);  // device status: configuration changed
  out.insert(out.end(), data.begin(), data.end());
  // The check byte covers the delimiter onwards; the 3 preambles are left out.
  out.push_back(ComputeChecksum(out.data() + 3, out.size() - 3));
  return out;
}

struct Fed {
  std::vector<uint8_t> bytes;
  std::vector<uint8_t> status = {};  // per byte; missing: 0
  uint64_t gapBeforeUs = 0;          // silence before these bytes
};

std::vector<HeardFrame> FeedAll(const std::vector<Fed>& parts) {
  FrameScanner scanner;
  std::vector<HeardFrame> frames;
  uint64_t nowUs = 0;
  for (const Fed& part : parts) {
    if (part.gapBeforeUs != 0) {
      nowUs += part.gapBeforeUs;
      for (HeardFrame& f : scanner.Quiet(nowUs)) frames.push_back(f);
    }
    for (size_t i = 0; i < part.bytes.size(); ++i) {
      // The clock moves before the byte is heard, so each time stamp is the end of its character.
      nowUs += kCharUs;
      const uint8_t status = i < part.status.size() ? part.status[i] : 0;
      for (HeardFrame& f : scanner.Hear(part.bytes[i], status, nowUs)) frames.push_back(f);
    }
  }
  // A frame cut off at the end of the input is reported only once this silence has passed.
  nowUs += FrameScanner::kGapUs;
  for (HeardFrame& f : scanner.Quiet(nowUs)) frames.push_back(f);
  return frames;
}

TEST(FrameScannerTest, RequestsRepliesAndBurstsOutOfWhatIsHeard) {
  using K = HeardFrame::Kind;
  using D = HeardFrame::Damage;
  const std::vector<uint8_t> request = ShortRequest(3, 0);
  const std::vector<uint8_t> reply = Answer(kShortReplyDelimiter, {0x83}, 0, {254, 0x26});
  const std::vector<uint8_t> burst =
      Answer(kLongBurstDelimiter, {0xE6, 0x05, 0x01, 0x02, 0x03}, 1, {12, 0x42, 0x48, 0, 0});
  std::vector<uint8_t> badCheck = reply;
  badCheck.back() ^= 0x01;
  std::vector<uint8_t> flagged(reply.size(), 0);
  // The flag sits on the last data byte. The bytes and the check byte stay right, so only the line
  // status shows the damage.
  flagged[reply.size() - 2] = kParityError;
  struct Case {
    const char* name;
    std::vector<Fed> parts;
    std::vector<K> kinds;
    std::vector<D> damages;
  };
  // The cut reply announces 4 body bytes but ends after 2, so the silence has to close it. In the
  // last case the byte count 0x20 asks for 32 body bytes and a check byte, 33 in all: the burst
  // gives 19 and the zeros the other 14, so the false frame ends on a wrong check byte and the
  // burst is then found inside it.
  const Case cases[] = {
      {"a transaction and a burst",
       {{request}, {reply}, {burst}},
       {K::kRequest, K::kReply, K::kBurst},
       {D::kNone, D::kNone, D::kNone}},
      {"noise before and between",
       {{{0x00, 0x13, 0xFF}}, {request}, {{0x55}}, {reply}},
       {K::kRequest, K::kReply},
       {D::kNone, D::kNone}},
      {"a wrong check byte",
       {{badCheck}, {burst}},
       {K::kReply, K::kBurst},
       {D::kCheckByte, D::kNone}},
      {"a parity error", {{reply, flagged}}, {K::kReply}, {D::kLineError}},
      {"cut short by a silence",
       {{std::vector<uint8_t>(reply.begin(), reply.end() - 3)},
        {burst, {}, FrameScanner::kGapUs + 1}},
       {K::kReply, K::kBurst},
       {D::kCutShort, D::kNone}},
      // A frame whose byte count was hit by noise swallows the next one:
      // the search starts again after its delimiter and finds it.
      {"a real frame inside a damaged one",
       {{std::vector<uint8_t>{0xFF, 0xFF, 0x02, 0x80, 0x00, 0x20}},
        {burst},
        {std::vector<uint8_t>(40, 0x00)}},
       {K::kRequest, K::kBurst},
       {D::kCheckByte, D::kNone}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<HeardFrame> frames = FeedAll(c.parts);
    ASSERT_EQ(frames.size(), c.kinds.size());
    for (size_t i = 0; i < frames.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(frames[i].kind, c.kinds[i]);
      EXPECT_EQ(frames[i].damage, c.damages[i]);
    }
  }
}

TEST(FrameScannerTest, TheFieldsOfAFrame) {
  const std::vector<uint8_t> burst =
      Answer(kLongBurstDelimiter, {0xE6, 0x05, 0x01, 0x02, 0x03}, 1, {12, 0x42, 0x48, 0, 0});
  const std::vector<HeardFrame> frames = FeedAll({{{0xFF, 0xFF}}, {burst}});
  ASSERT_EQ(frames.size(), 1u);
  const HeardFrame& f = frames[0];
  EXPECT_EQ(f.preambles, 5u);
  EXPECT_EQ(f.delimiter, kLongBurstDelimiter);
  EXPECT_EQ(f.addressSize, 5u);
  EXPECT_EQ(f.address[0], 0xE6);
  EXPECT_EQ(f.address[4], 0x03);
  EXPECT_EQ(f.command, 1);
  EXPECT_EQ(f.byteCount, 7);
  // The body holds the response code and device status before the data, as the byte count does,
  // but not the check byte.
  EXPECT_EQ(f.body, (std::vector<uint8_t>{0, 0x40, 12, 0x42, 0x48, 0, 0}));
  // The start is the time of the delimiter, the sixth character after 5 preambles, not of the
  // first preamble. The end is the time of the check byte, character 21.
  EXPECT_EQ(f.startUs, 6 * kCharUs);
  EXPECT_EQ(f.endUs, (2 + burst.size()) * kCharUs);
}

}  // namespace
}  // namespace hart
