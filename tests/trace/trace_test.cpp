// The frame trace on its own: the comments it writes, the packets it builds
// and the pcapng file it keeps, read back block by block.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/frame.h"
#include "tests/support/temp_dir.h"
#include "trace/frame_trace.h"
#include "trace/hart_ip.h"

namespace hart::trace {
namespace {

namespace fs = std::filesystem;

// A good reply to command 13 at the long address 91 22 00 01 02, from its
// delimiter on.
std::vector<uint8_t> Reply(uint8_t responseCode = 0) {
  // Command 13 with a byte count of 3: the response code, a zero byte and one data byte. With the
  // delimiter, five address bytes, command, count and check byte, the frame is 12 bytes long, a
  // size that the expected offsets and lengths below rely on.
  std::vector<uint8_t> r = {0x86, 0x91, 0x22, 0x00, 0x01, 0x02, 13, 3, responseCode, 0x00, 0x42};
  // The checksum covers everything from the delimiter on, so it has to be added last, once the
  // response code is in place.
  r.push_back(ComputeChecksum(r.data(), r.size()));
  return r;
}

// Gives every byte the same status value, 0x01, as Receive() does below. The cases then OR error
// flags into single characters.
std::vector<TracedChar> Chars(const std::vector<uint8_t>& bytes) {
  std::vector<TracedChar> out;
  for (uint8_t b : bytes) out.push_back(TracedChar{b, 0x01});
  return out;
}

std::vector<uint8_t> Join(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// The parentheses matter: with braces this would be a vector of the two bytes 5 and 0xFF instead
// of five preambles.
const std::vector<uint8_t> kPreambles5(5, 0xFF);

TEST(DescribeReceivedTest, SaysWhatHartIpCannotShow) {
  struct Case {
    const char* name;
    std::vector<TracedChar> burst;
    bool judged;
    // Handed to DescribeReceived as it stands and not worked out from the burst, so a case may
    // pair line errors with kOk.
    ReplyCheck check;  // the verdict, when judged
    std::string comment;
  };
  // Five preambles and twelve frame bytes make 17 characters, so back() is the check byte,
  // reported as character 17.
  std::vector<TracedChar> parityOnCheck = Chars(Join({kPreambles5, Reply()}));
  parityOnCheck.back().status |= kParityError;
  // 19 characters: one stray, five preambles, the frame at indexes 6 to 17 and one trailing. The
  // comment counts from 1, so index 3 is character 4, and index 8 is character 9, the third byte
  // of the frame.
  std::vector<TracedChar> flagsOutside = Chars(Join({{0x00}, kPreambles5, Reply(), {0x55}}));
  flagsOutside[0].status |= kFramingError | kBreakDetected;
  flagsOutside[3].status |= kOverrunError;
  flagsOutside[8].status |= kParityError;  // the device type, frame byte 3
  flagsOutside.back().status |= kParityError;
  // The expected texts also fix the order of the parts: preambles, characters before the frame,
  // characters after it, a cut-short note, line errors and last the verdict. Parts with nothing to
  // tell are left out.
  const Case cases[] = {
      {"clean", Chars(Join({kPreambles5, Reply()})), true, ReplyCheck::kOk,
       "5 preambles; accepted"},
      {"not judged", Chars(Join({kPreambles5, Reply()})), false, ReplyCheck::kOk, "5 preambles"},
      {"garbage and three preambles", Chars(Join({{0x00, 0x7E}, {0xFF, 0xFF, 0xFF}, Reply()})),
       true, ReplyCheck::kOk, "3 preambles; 2 characters before the frame: 00 7e; accepted"},
      {"parity on the check byte", parityOnCheck, true, ReplyCheck::kLineError,
       "5 preambles; line errors: character 17 parity (check byte); "
       "rejected: line error on a character of the frame"},
      {"flags in and around the frame", flagsOutside, true, ReplyCheck::kOk,
       "5 preambles; 1 character before the frame: 00; 1 character after the frame: 55; "
       "line errors: character 1 framing+break (before the frame), character 4 overrun (before "
       "the frame), character 9 parity (frame byte 3), character 19 parity (after the frame); "
       "accepted"},
      {"cut short", Chars(Join({kPreambles5, {0x86, 0x91, 0x22, 0x00}})), true,
       ReplyCheck::kTooShort,
       "5 preambles; frame cut short after 4 bytes; "
       "rejected: address and command do not follow the delimiter"},
      {"one preamble only", Chars(Join({{0x00, 0xFF}, Reply()})), true, ReplyCheck::kNotFound,
       "1 preamble; 1 character before the frame: 00; "
       "rejected: no reply delimiter after two preambles"},
      {"no frame, escapes in it", Chars({0x1B, 0x5B, 0x32, 0x4A, 0x07}), true,
       ReplyCheck::kNotFound,
       "no frame in 5 characters: 1b 5b 32 4a 07; "
       "rejected: no reply delimiter after two preambles"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // False looks for a reply delimiter. A frame after a single preamble is still located,
    // although the verdict in that case says that none was found.
    const FrameSpan span = LocateFrame(c.burst, false);
    const FrameVerdict verdict = VerdictOf(c.check);
    // A null verdict means the burst was not judged, and the text then ends without "accepted" or
    // "rejected".
    const std::string comment = DescribeReceived(c.burst, span, c.judged ? &verdict : nullptr);
    EXPECT_EQ(comment, c.comment);
    // Received bytes may hold terminal escapes, such as 1b 5b 32 4a in the last case. They must
    // show up as hex digits, so that the comment itself stays printable ASCII.
    for (char ch : comment) EXPECT_TRUE(ch >= 0x20 && ch <= 0x7E) << static_cast<int>(ch);
  }
}

TEST(LocateFrameTest, FindsTheFrameAsTheReceiverWould) {
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
    bool requests;
    bool found;
    // Indexes into the whole burst, with `end` one past the last frame byte. In the first case the
    // delimiter is at 5 and the 12-byte reply ends at 17. An incomplete frame ends where the burst
    // ends: a byte count of 0x10 with one byte behind it still gives 7.
    size_t delimiter;
    size_t end;
    bool complete;
  } cases[] = {
      // Two preambles win over an earlier delimiter after one: that is the
      // reply the master takes.
      {"two preambles first", Join({{0xFF, 0x86, 0x00}, {0xFF, 0xFF}, Reply()}), false, true, 5, 17,
       true},
      {"short request", {0xFF, 0xFF, 0x02, 0x80, 0x00, 0x00, 0x82}, true, true, 2, 7, true},
      {"a reply is no request", Join({kPreambles5, Reply()}), true, false, 0, 0, false},
      {"byte count beyond the end",
       {0xFF, 0xFF, 0x06, 0x80, 0x00, 0x10, 0x00},
       false,
       true,
       2,
       7,
       false},
      {"delimiter at the very end", {0xFF, 0xFF, 0x86}, false, true, 2, 3, false},
      {"nothing", {}, false, false, 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FrameSpan span = LocateFrame(Chars(c.bytes), c.requests);
    EXPECT_EQ(span.found, c.found);
    // Without a frame the positions carry no meaning, and the zeros in the table are just fillers.
    if (!c.found) continue;
    EXPECT_EQ(span.delimiter, c.delimiter);
    EXPECT_EQ(span.end, c.end);
    EXPECT_EQ(span.complete, c.complete);
  }
}

uint16_t Be16(const std::vector<uint8_t>& p, size_t at) {
  // Network byte order, as in the IP, UDP and HART-IP headers. The caller must make sure that at +
  // 1 lies inside the packet.
  return static_cast<uint16_t>(p[at] << 8 | p[at + 1]);
}

// The one's-complement sum over `count` bytes from `at`, folded.
uint16_t Folded(const std::vector<uint8_t>& p, size_t at, size_t count, uint32_t sum = 0) {
  // Takes the bytes as big-endian 16-bit words. An odd last byte counts as the high half of a word
  // whose low half is zero, as the Internet checksum demands.
  for (size_t i = 0; i < count; i += 2) {
    sum += static_cast<uint32_t>(p[at + i] << 8 | (i + 1 < count ? p[at + i + 1] : 0));
  }
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  // The carries are folded back in until none is left, so the sum fits into 16 bits here. For
  // example, 0x1FFFE becomes 0xFFFF.
  return static_cast<uint16_t>(sum);
}

TEST(HartIpPacketTest, IsAWholeIpv4UdpDatagramWithCorrectChecksums) {
  const std::vector<uint8_t> frame = Reply();
  for (bool fromMaster : {true, false}) {
    SCOPED_TRACE(fromMaster ? "request" : "reply");
    const uint8_t type = fromMaster ? kHartIpRequest : kHartIpResponse;
    const std::vector<uint8_t> p =
        HartIpPacket(fromMaster, type, 0x1234, 7, frame.data(), frame.size());
    // IPv4 header, UDP header and HART-IP header, then the frame without preambles: 48 bytes for
    // the 12-byte reply.
    ASSERT_EQ(p.size(), 20 + 8 + 8 + frame.size());
    // IP version 4 and a header of five 32-bit words, that is 20 bytes without options. The fixed
    // offsets below depend on it.
    EXPECT_EQ(p[0], 0x45);
    EXPECT_EQ(Be16(p, 2), p.size());
    // The IP identification field carries the number passed in as 7, separate from the HART-IP
    // sequence number 0x1234.
    EXPECT_EQ(Be16(p, 4), 7);
    EXPECT_EQ(p[9], 17);  // UDP
    // The direction shows in the addresses alone, since both ports are the same. HartIpOf() below
    // tells the two sides apart by the last octet.
    const std::vector<uint8_t> master = {127, 0, 0, 1}, instrument = {127, 0, 0, 2};
    EXPECT_EQ(std::vector<uint8_t>(p.begin() + 12, p.begin() + 16),
              fromMaster ? master : instrument);
    EXPECT_EQ(std::vector<uint8_t>(p.begin() + 16, p.begin() + 20),
              fromMaster ? instrument : master);
    // A header with its checksum in sums to all ones.
    EXPECT_EQ(Folded(p, 0, 20), 0xFFFF);
    EXPECT_EQ(Be16(p, 20), kHartIpPort);
    EXPECT_EQ(Be16(p, 22), kHartIpPort);
    // The UDP length counts its own 8-byte header but not the IP header: 28 for the 12-byte reply.
    EXPECT_EQ(Be16(p, 24), p.size() - 20);
    // The UDP checksum with the pseudo-header of addresses, protocol, length.
    const uint32_t pseudo = Folded(p, 12, 8) + 17u + Be16(p, 24);
    // The range from byte 20 on includes the checksum field itself, so a correct datagram gives
    // all ones once the pseudo-header is used as the starting sum.
    EXPECT_EQ(Folded(p, 20, p.size() - 20, pseudo), 0xFFFF);
    // HART-IP: version 1, the type, pass-through, status 0, sequence, length.
    EXPECT_EQ(p[28], 1);
    EXPECT_EQ(p[29], type);
    EXPECT_EQ(p[30], kHartIpPassThrough);
    EXPECT_EQ(p[31], 0);
    EXPECT_EQ(Be16(p, 32), 0x1234);
    // The HART-IP length includes its own 8-byte header, so the 12-byte reply gives 20.
    EXPECT_EQ(Be16(p, 34), 8 + frame.size());
    EXPECT_EQ(std::vector<uint8_t>(p.begin() + 36, p.end()), frame);
  }
}

// ---------------------------------------------------------------------------
// The file, block by block.

uint32_t Le32(const std::vector<uint8_t>& b, size_t at) {
  // The top byte is cast before its shift: as a promoted int, a value of 0x80 or more would be
  // shifted into the sign bit.
  return static_cast<uint32_t>(b[at] | b[at + 1] << 8 | b[at + 2] << 16) |
         static_cast<uint32_t>(b[at + 3]) << 24;
}
uint16_t Le16(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint16_t>(b[at] | b[at + 1] << 8);
}

struct Block {
  uint32_t type;
  // What lies between the leading type and length and the closing length, so 12 bytes less than
  // the block's length. Offsets passed to Options() count from here.
  std::vector<uint8_t> body;
};

// Every block of the file; a block whose two lengths differ, or a file that
// does not end on a block, is a failure.
std::vector<Block> ReadBlocks(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::vector<uint8_t> all((std::istreambuf_iterator<char>(in)),
                                 std::istreambuf_iterator<char>());
  std::vector<Block> blocks;
  size_t at = 0;
  // Type and two lengths take 12 bytes, the smallest block there can be.
  while (at + 12 <= all.size()) {
    const uint32_t length = Le32(all, at + 4);
    // An impossible length would send the walk astray or past the end. Stopping here leaves `at`
    // short of the file size, which the check after the loop reports as a failure.
    if (length < 12 || length % 4 != 0 || at + length > all.size()) break;
    EXPECT_EQ(Le32(all, at + length - 4), length) << "block at " << at;
    blocks.push_back(
        {Le32(all, at), std::vector<uint8_t>(all.begin() + static_cast<long>(at + 8),
                                             all.begin() + static_cast<long>(at + length - 4))});
    at += length;
  }
  EXPECT_EQ(at, all.size()) << "the file does not end with a whole block";
  return blocks;
}

// The options of a block from `at` in its body: code -> value.
std::vector<std::pair<uint16_t, std::string>> Options(const std::vector<uint8_t>& body, size_t at) {
  std::vector<std::pair<uint16_t, std::string>> options;
  while (at + 4 <= body.size()) {
    const uint16_t code = Le16(body, at);
    const uint16_t length = Le16(body, at + 2);
    // Code 0 is the end-of-options marker.
    if (code == 0) break;
    options.emplace_back(code, std::string(body.begin() + static_cast<long>(at + 4),
                                           body.begin() + static_cast<long>(at + 4 + length)));
    // Values are padded to four bytes, but the length field gives the unpadded size. "trace test
    // 1.0" has 14 characters and takes 16, so with the 4-byte option header the next option starts
    // 20 bytes on.
    at += 4 + (length + 3u) / 4 * 4;
  }
  return options;
}

struct Packet {
  uint32_t interfaceId;
  uint64_t timestampUs;
  std::vector<uint8_t> data;
  std::string comment;
};

std::vector<Packet> Packets(const std::vector<Block>& blocks) {
  std::vector<Packet> packets;
  for (const Block& b : blocks) {
    // Type 6 is the Enhanced Packet Block; section and interface blocks are passed over.
    if (b.type != 6) continue;
    Packet p;
    p.interfaceId = Le32(b.body, 0);
    // pcapng stores the high half of the timestamp first, though each half is little-endian here.
    // Widening before the shift keeps the high bits.
    p.timestampUs = uint64_t{Le32(b.body, 4)} << 32 | Le32(b.body, 8);
    const uint32_t length = Le32(b.body, 12);
    // The fixed fields fill 20 bytes, and the packet data follows. The data is padded too: a
    // 45-byte request packet takes 48, which puts its options at 68.
    p.data.assign(b.body.begin() + 20, b.body.begin() + 20 + length);
    for (const auto& [code, value] : Options(b.body, 20 + (length + 3u) / 4 * 4)) {
      // Option code 1 is the comment. A packet without one keeps an empty string.
      if (code == 1) p.comment = value;
    }
    packets.push_back(p);
  }
  return packets;
}

// The HART-IP part of a packet: message type, sequence number, body.
struct HartIp {
  uint8_t type;
  uint16_t sequence;
  std::vector<uint8_t> body;
  bool fromMaster;
};
HartIp HartIpOf(const Packet& p) {
  // The HART-IP header starts at 28, after 20 bytes of IPv4 and 8 of UDP: type at 29, sequence at
  // 32, body from 36. Byte 15 is the last octet of the source address, 1 for the master and 2 for
  // the instrument.
  return {p.data[29], Be16(p.data, 32), std::vector<uint8_t>(p.data.begin() + 36, p.data.end()),
          p.data[15] == 1};
}

class TraceFileTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.Made()); }
  std::unique_ptr<FrameTrace> Create(TraceSide side) {
    std::string whyNot;
    // The trace is released by its destructor, which also writes a burst that is still open. Tests
    // therefore end its scope before they read the complete file.
    auto trace = FrameTrace::Create(path_, side, "trace test 1.0", kEpochUs, whyNot);
    EXPECT_NE(trace, nullptr) << whyNot;
    return trace;
  }
  void Receive(FrameTrace& trace, const std::vector<uint8_t>& bytes, uint64_t firstUs) {
    for (size_t i = 0; i < bytes.size(); ++i) {
      // Characters are stamped one wire time apart, the first at firstUs + WireTimeUs(1). This is
      // why the expected packet times below carry that offset and not plain firstUs.
      trace.Received(bytes[i], 0x01, firstUs + WireTimeUs(i + 1));
    }
  }

  static constexpr uint64_t kEpochUs = 1'700'000'000'000'000;
  // Must stay ahead of path_, whose initialiser uses it: members are initialised in the order of
  // their declaration.
  test::TempDir dir_{"trace"};
  std::string path_ = dir_.File("line.pcapng");
};

// Five preambles, then nine bytes from the delimiter on. The tests skip the preambles with begin()
// + 5, as packets carry the frame alone.
const std::vector<uint8_t> kRequest = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x82, 0x91,
                                       0x22, 0x00, 0x01, 0x02, 13,   0x00, 0x3C};

TEST_F(TraceFileTest, MasterSideRequestsRepliesAndWhatElseCameIn) {
  {
    std::unique_ptr<FrameTrace> trace = Create(TraceSide::kMaster);
    trace->LineOpened("/dev/ttyUSB0 \x1b[2J");
    trace->Sent(kRequest.data(), kRequest.size(), 1'000);
    Receive(*trace, Join({kPreambles5, Reply()}), 200'000);
    // The verdict closes the burst collected so far and goes into the comment of its packet.
    trace->ReplyJudged({true, ""});
    Receive(*trace, {0x12, 0x34}, 400'000);  // late characters, flushed
    // Ends a burst that nobody judged, so its comment has no verdict.
    trace->ReceiveEnded();
    trace->Sent(kRequest.data(), kRequest.size(), 500'000);
    // With no characters collected, the verdict still yields a packet: an empty body, stamped with
    // the time of the request it belongs to.
    trace->ReplyJudged(VerdictOf(ReplyCheck::kNotFound));  // nothing came
    trace->Sent(kRequest.data(), kRequest.size(), 900'000);
    // A line that never falls quiet is cut into bursts the trace can hold.
    Receive(*trace, std::vector<uint8_t>(FrameTrace::kMaxBurstCharacters * 2 + 10, 0x55),
            1'000'000);
  }  // the burst still open is written at the end

  const std::vector<Block> blocks = ReadBlocks(path_);
  ASSERT_GE(blocks.size(), 2u);
  // The Section Header Block, followed by the byte-order magic. Reading the magic as 0x1A2B3C4D
  // shows that the file is little-endian, as Le16() and Le32() assume.
  EXPECT_EQ(blocks[0].type, 0x0A0D0D0Au);
  EXPECT_EQ(Le32(blocks[0].body, 0), 0x1A2B3C4Du);
  // The options follow 16 bytes of fixed fields: the magic, two version numbers and the 8-byte
  // section length.
  EXPECT_EQ(Options(blocks[0].body, 16).at(0).second, "trace test 1.0");
  ASSERT_EQ(blocks[1].type, 1u);
  EXPECT_EQ(Le16(blocks[1].body, 0), kLinkTypeRawIp);
  // The interface is named after the line, escapes made harmless.
  EXPECT_EQ(Options(blocks[1].body, 8).at(0).second, "/dev/ttyUSB0 ?[2J");

  const std::vector<Packet> packets = Packets(blocks);
  // Three requests, the accepted reply, the late characters, the empty answer and three pieces of
  // the long burst: 2058 characters split into 1024, 1024 and 10.
  ASSERT_EQ(packets.size(), 9u);
  const struct {
    uint64_t atUs;
    bool fromMaster;
    // Each request raises the number, and whatever comes in afterwards carries the number of the
    // latest request. The late characters therefore still belong to 1.
    uint16_t sequence;
    // 9 for a request and 12 for the reply, both without preambles. It is 0 where no frame was
    // found, as the characters then appear in the comment.
    size_t bodyBytes;
    std::string comment;
  } expected[] = {
      {1'000, true, 1, 9, "5 preambles"},
      {200'000 + WireTimeUs(1), false, 1, 12, "5 preambles; accepted"},
      {400'000 + WireTimeUs(1), false, 1, 0, "no frame in 2 characters: 12 34"},
      {500'000, true, 2, 9, "5 preambles"},
      {500'000, false, 2, 0, "nothing received; rejected: no reply delimiter after two preambles"},
      {900'000, true, 3, 9, "5 preambles"},
      {1'000'000 + WireTimeUs(1), false, 3, 0, ""},
      {1'000'000 + WireTimeUs(FrameTrace::kMaxBurstCharacters + 1), false, 3, 0, ""},
      {1'000'000 + WireTimeUs(2 * FrameTrace::kMaxBurstCharacters + 1), false, 3, 0,
       "no frame in 10 characters: 55 55 55 55 55 55 55 55 55 55"},
  };
  for (size_t i = 0; i < packets.size(); ++i) {
    SCOPED_TRACE("packet " + std::to_string(i + 1));
    const HartIp h = HartIpOf(packets[i]);
    EXPECT_EQ(packets[i].interfaceId, 0u);
    EXPECT_EQ(packets[i].timestampUs, kEpochUs + expected[i].atUs);
    EXPECT_EQ(h.fromMaster, expected[i].fromMaster);
    EXPECT_EQ(h.type, expected[i].fromMaster ? kHartIpRequest : kHartIpResponse);
    EXPECT_EQ(h.sequence, expected[i].sequence);
    EXPECT_EQ(h.body.size(), expected[i].bodyBytes);
    // An empty expectation means "not compared here", not "no comment". It stands for the two long
    // hex listings, the first of which is checked by its beginning below.
    if (!expected[i].comment.empty()) {
      EXPECT_EQ(packets[i].comment, expected[i].comment);
    }
  }
  EXPECT_EQ(HartIpOf(packets[0]).body, std::vector<uint8_t>(kRequest.begin() + 5, kRequest.end()));
  EXPECT_EQ(HartIpOf(packets[1]).body, Reply());
  // rfind() with position 0 can match at the start alone, which makes this a starts-with test.
  EXPECT_EQ(packets[6].comment.rfind("no frame in 1024 characters: 55 55", 0), 0u);
}

TEST_F(TraceFileTest, InstrumentSideHearsRequestsAndSendsReplies) {
  {
    std::unique_ptr<FrameTrace> trace = Create(TraceSide::kInstrument);
    Receive(*trace, kRequest, 1'000);
    std::vector<uint8_t> reply = Join({kPreambles5, Reply()});
    // No ReceiveEnded() comes before this: sending the reply has to write out the heard request
    // first, so that the packets keep the order of the line.
    trace->Sent(reply.data(), reply.size(), 200'000);
    // A request for another instrument: nobody answers.
    Receive(*trace, {0xFF, 0xFF, 0x02, 0x85, 0x00, 0x00, 0x87}, 400'000);
    trace->ReceiveEnded();
  }
  const std::vector<Packet> packets = Packets(ReadBlocks(path_));
  ASSERT_EQ(packets.size(), 3u);
  const HartIp request = HartIpOf(packets[0]);
  const HartIp reply = HartIpOf(packets[1]);
  const HartIp other = HartIpOf(packets[2]);
  EXPECT_TRUE(request.fromMaster);
  EXPECT_EQ(request.type, kHartIpRequest);
  EXPECT_EQ(request.body, std::vector<uint8_t>(kRequest.begin() + 5, kRequest.end()));
  EXPECT_EQ(packets[0].comment, "5 preambles");
  EXPECT_FALSE(reply.fromMaster);
  EXPECT_EQ(reply.type, kHartIpResponse);
  EXPECT_EQ(reply.body, Reply());
  EXPECT_EQ(reply.sequence, request.sequence);
  EXPECT_EQ(packets[1].timestampUs, kEpochUs + 200'000);
  // On this side it is a heard request that raises the number, even when no reply follows it.
  EXPECT_EQ(other.sequence, request.sequence + 1);
  EXPECT_EQ(packets[2].comment, "2 preambles");
}

TEST_F(TraceFileTest, AFileThatCannotBeCreatedSaysWhy) {
  std::string whyNot;
  EXPECT_EQ(FrameTrace::Create(dir_.File("missing/x.pcapng"), TraceSide::kMaster, "t", 0, whyNot),
            nullptr);
  EXPECT_EQ(whyNot, dir_.File("missing/x.pcapng") + ": No such file or directory");
  // An existing file is replaced, not added to.
  std::ofstream(path_) << std::string(1000, 'x');
  // The temporary trace is destroyed at the end of this statement, so the file is closed before it
  // is read back.
  ASSERT_NE(Create(TraceSide::kMaster), nullptr);
  const std::vector<Block> blocks = ReadBlocks(path_);
  // A trace without traffic holds the section header alone. Any of the old 1000 characters left
  // over would also make ReadBlocks() fail.
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].type, 0x0A0D0D0Au);
}

// Two programs asked to trace into one file: the second is refused at once
// and the first one's trace goes on whole; once the first is done, the file
// may be traced into again.
TEST_F(TraceFileTest, OneWriterPerFile) {
  std::unique_ptr<FrameTrace> first = Create(TraceSide::kMaster);
  first->Sent(kRequest.data(), kRequest.size(), 1'000);
  std::string whyNot;
  EXPECT_EQ(FrameTrace::Create(path_, TraceSide::kInstrument, "second", kEpochUs, whyNot), nullptr);
  EXPECT_EQ(whyNot, path_ + ": another program is writing a trace into it");
  first->Sent(kRequest.data(), kRequest.size(), 2'000);
  // Ending the first trace gives up its claim on the file, without which the last Create() would
  // be refused too.
  first.reset();
  const std::vector<Block> blocks = ReadBlocks(path_);
  EXPECT_EQ(Packets(blocks).size(), 2u);
  EXPECT_EQ(blocks.front().type, 0x0A0D0D0Au);
  EXPECT_NE(Create(TraceSide::kMaster), nullptr);
}

// What is not a regular file is refused at once: nothing waits for a
// reader of a FIFO, and nothing is written into a device or a directory.
TEST_F(TraceFileTest, OnlyARegularFileTakesATrace) {
  const std::string fifo = dir_.File("fifo");
  // Nobody opens this FIFO for reading, so a plain blocking open for writing would hang the test
  // here.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    std::string path;
    std::string why;
  } cases[] = {
      {fifo, "not a regular file (a trace is written to a file)"},
      {"/dev/null", "not a regular file (a trace is written to a file)"},
      {dir_.Path(), "Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string whyNot;
    EXPECT_EQ(FrameTrace::Create(c.path, TraceSide::kMaster, "t", kEpochUs, whyNot), nullptr);
    EXPECT_EQ(whyNot, c.path + ": " + c.why);
  }
}

// A full disk, played by a file size limit: the trace stops with one
// message, the file ends with the last whole block, and the caller's work
// goes on.
TEST_F(TraceFileTest, StopsOnceWhenTheFileCannotGrowAndKeepsWholeBlocks) {
  std::unique_ptr<FrameTrace> trace = Create(TraceSide::kMaster);
  std::vector<std::string> messages;
  trace->OnStop([&messages](const std::string& m) { messages.push_back(m); });
  // Written before the size is taken, so that the blocks at the head of the file are already
  // counted and the limit below has to allow for further packets only.
  trace->Sent(kRequest.data(), kRequest.size(), 1'000);
  const uintmax_t sizeBefore = fs::file_size(path_);

  struct sigaction ignore {
  }, before{};
  ignore.sa_handler = SIG_IGN;
  // By default SIGXFSZ ends the process. When it is ignored, the write fails with EFBIG instead,
  // the "File too large" of the message.
  sigaction(SIGXFSZ, &ignore, &before);
  rlimit oldLimit{};
  getrlimit(RLIMIT_FSIZE, &oldLimit);
  rlimit limit = oldLimit;
  // Lowers the soft limit alone, so that it can be raised again without privileges. One such
  // packet takes at least 96 bytes: 12 of framing, 20 of fixed fields, 48 of padded data and 16
  // for the comment. Two do not fit into 150.
  limit.rlim_cur = static_cast<rlim_t>(sizeBefore + 150);  // a packet and a half
  setrlimit(RLIMIT_FSIZE, &limit);
  // The first of the five fits, the second hits the limit and stops the trace, and the other three
  // must pass without another message.
  for (int k = 0; k < 5; ++k) trace->Sent(kRequest.data(), kRequest.size(), 2'000 + k);
  // The limit holds for the whole process, so it is lifted before the assertions, whose output may
  // itself go to a file.
  setrlimit(RLIMIT_FSIZE, &oldLimit);
  sigaction(SIGXFSZ, &before, nullptr);

  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0],
            "trace " + path_ + " stopped: File too large (it holds the traffic up to then)");
  EXPECT_TRUE(trace->Stopped());
  // Room is available again, yet a stopped trace stays stopped: these calls must neither write nor
  // report anything.
  trace->Sent(kRequest.data(), kRequest.size(), 9'000);
  Receive(*trace, Reply(), 10'000);
  trace->ReplyJudged({true, ""});
  EXPECT_EQ(messages.size(), 1u);
  // ReadBlocks() also checks that the file ends on a block, so a half-written packet left behind
  // would fail here.
  const std::vector<Packet> packets = Packets(ReadBlocks(path_));
  EXPECT_EQ(packets.size(), 2u);  // the first, and the one that still fitted
}

}  // namespace
}  // namespace hart::trace
