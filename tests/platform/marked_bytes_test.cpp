// The decoder of the line discipline's error marks, on the platform alone.

#include "platform/marked_bytes.h"

#include <gtest/gtest.h>

#include <vector>

namespace hart {
namespace {

// Line status bits as platform/marked_bytes.h numbers them.
constexpr uint8_t kParityBit = 0x04;
constexpr uint8_t kFramingBit = 0x08;
// With the data-ready bit at 0x01 this is 0x05: a character arrived, and it arrived with a parity
// error.
constexpr uint8_t kMarked = kStatusDataReady | kParityBit;

// Feeds one decoder read by read and joins what comes out, so an escape cut by a read boundary has
// to be carried over inside the decoder.
std::vector<RxChar> DecodeInReads(MarkedByteDecoder& decoder,
                                  const std::vector<std::vector<uint8_t>>& reads) {
  std::vector<RxChar> all;
  for (const std::vector<uint8_t>& read : reads) {
    // Exactly as many slots as bytes: the decoder must never need more.
    std::vector<RxChar> out(read.size());
    // A read that ends inside an escape gives fewer characters than bytes, down to none: {0xFF}
    // alone yields 0 and the next read completes it. An empty read passes size 0, with pointers
    // that may be null.
    const size_t n = decoder.Decode(read.data(), read.size(), out.data(), kMarked);
    // EXPECT rather than ASSERT, since gtest's ASSERT macros work only in functions returning
    // void.
    EXPECT_LE(n, read.size());
    all.insert(all.end(), out.begin(), out.begin() + static_cast<long>(n));
  }
  return all;
}

TEST(MarkedByteDecoderTest, UndoesLineDisciplineEscapes) {
  struct Case {
    const char* name;
    std::vector<std::vector<uint8_t>> reads;
    std::vector<RxChar> expected;
  };
  // Expected pairs are {status, data}. After FF 00 the third byte decides: 42 comes out as a
  // marked 42, FF as a marked FF that starts no new escape, and 00 as a break.
  const Case cases[] = {
      {"plain bytes", {{0x02, 0x80, 0x00}}, {{0x01, 0x02}, {0x01, 0x80}, {0x01, 0x00}}},
      {"doubled FF is one preamble byte", {{0xFF, 0xFF}}, {{0x01, 0xFF}}},
      {"run of preambles and a delimiter",
       {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x86}},
       {{0x01, 0xFF}, {0x01, 0xFF}, {0x01, 0xFF}, {0x01, 0x86}}},
      {"marked character",
       {{0x41, 0xFF, 0x00, 0x42, 0x43}},
       {{0x01, 0x41}, {kMarked, 0x42}, {0x01, 0x43}}},
      {"marked FF", {{0xFF, 0x00, 0xFF}}, {{kMarked, 0xFF}}},
      {"break", {{0xFF, 0x00, 0x00, 0x06}}, {{kBreakStatus, 0x00}, {0x01, 0x06}}},
      {"doubled FF split across reads",
       {{0x06, 0xFF}, {0xFF, 0x86}},
       {{0x01, 0x06}, {0x01, 0xFF}, {0x01, 0x86}}},
      {"mark split after FF", {{0xFF}, {0x00, 0x42}}, {{kMarked, 0x42}}},
      {"mark split after FF 00", {{0x01, 0xFF, 0x00}, {0x42}}, {{0x01, 0x01}, {kMarked, 0x42}}},
      {"break split in three reads", {{0xFF}, {0x00}, {0x00}}, {{kBreakStatus, 0x00}}},
      {"empty read inside an escape", {{0xFF}, {}, {0xFF}}, {{0x01, 0xFF}}},
      {"lone FF then a byte the discipline never sends", {{0xFF}, {0x33}}, {{kMarked, 0x33}}},
      {"unfinished escape holds back", {{0x05, 0xFF}}, {{0x01, 0x05}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new decoder for each case, since the last case ends with a half escape that would change
    // whatever was decoded next.
    MarkedByteDecoder decoder;
    const std::vector<RxChar> got = DecodeInReads(decoder, c.reads);
    // Stops the case on a length mismatch, so the loop can't index past the shorter list.
    ASSERT_EQ(got.size(), c.expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(got[i].status, c.expected[i].status);
      EXPECT_EQ(got[i].data, c.expected[i].data);
    }
  }
}

TEST(MarkedByteDecoderTest, ResetForgetsHalfEscape) {
  MarkedByteDecoder decoder;
  const uint8_t first[] = {0xFF, 0x00};
  RxChar out[4];
  // Both bytes are held as state: FF 00 is either a marked character or a break until the third
  // byte comes.
  EXPECT_EQ(decoder.Decode(first, 2, out, kMarked), 0u);
  EXPECT_TRUE(decoder.InEscape());
  decoder.Reset();
  EXPECT_FALSE(decoder.InEscape());
  // After a flush the next NUL is plain data, not the end of a break.
  const uint8_t next[] = {0x00};
  ASSERT_EQ(decoder.Decode(next, 1, out, kMarked), 1u);
  EXPECT_EQ(out[0].status, kStatusDataReady);
  EXPECT_EQ(out[0].data, 0x00);
}

TEST(MarkedByteDecoderTest, MarkedStatusCarriesTheCallersErrorBits) {
  MarkedByteDecoder decoder;
  const uint8_t bytes[] = {0xFF, 0x00, 0x7E};
  RxChar out[3];
  // The caller passes the framing bit without data-ready, and the decoder adds that itself: 0x01 |
  // 0x08 gives 0x09.
  ASSERT_EQ(decoder.Decode(bytes, 3, out, kFramingBit), 1u);
  EXPECT_EQ(out[0].status, kStatusDataReady | kFramingBit);
  EXPECT_EQ(out[0].data, 0x7E);
}

}  // namespace
}  // namespace hart
