// Seeded random damage to the replies tagprobe receives: bits flipped, bytes
// changed, inserted, dropped or flagged with line errors, replies cut short,
// garbage and stale fragments in front, byte counts pointing anywhere, all
// arriving in chunks of random size. Whatever arrives, nothing is read or
// written outside the buffers (run under the sanitizers), and an identity or
// a tag is taken only from a frame that a plain reading of a HART reply
// accepts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "core/encoding.h"
#include "core/frame.h"
#include "tagprobe/tagprobe.h"

namespace hart {
namespace {

using Bytes = std::vector<uint8_t>;

// What arrives for one request: bytes and their line error bits, in fixed
// buffers so that a million of them cost little even without optimisation.
struct Line {
  static constexpr size_t kCapacity = 1024;
  uint8_t bytes[kCapacity];
  uint8_t errors[kCapacity];
  size_t size = 0;

  void Assign(size_t preambles, const Bytes& frame) {
    size = preambles + frame.size();
    std::memset(bytes, 0xFF, preambles);
    std::memcpy(bytes + preambles, frame.data(), frame.size());
    std::memset(errors, 0, size);
  }
  // Inserts up to `n` clean bytes at `at`, as many as fit.
  void Insert(size_t at, const uint8_t* from, size_t n) {
    n = std::min(n, kCapacity - size);
    std::memmove(bytes + at + n, bytes + at, size - at);
    std::memmove(errors + at + n, errors + at, size - at);
    std::memcpy(bytes + at, from, n);
    std::memset(errors + at, 0, n);
    size += n;
  }
  void Erase(size_t at) {
    std::memmove(bytes + at, bytes + at + 1, size - at - 1);
    std::memmove(errors + at, errors + at + 1, size - at - 1);
    --size;
  }
};

// Hands the line over a chunk at a time to the first request; a repeat
// (after a busy answer) meets silence.
class LinePort final : public ProbePort {
 public:
  bool Open(const std::string&) override { return true; }
  void Purge() override {}
  void PurgeInput() override { queued_ = 0; }
  bool SetLine() override { return true; }
  void SetRts(bool) override {}
  void SetDtr(bool) override {}
  size_t QueuedBytes() override {
    const size_t step = std::min(chunk_, length_ - arrived_);
    arrived_ += step;
    queued_ += step;
    return queued_;
  }
  size_t Read(uint8_t* buffer, uint8_t* lineErrors, size_t count) override {
    const size_t n = std::min(count, queued_);
    if (n == 0) return 0;
    const size_t from = arrived_ - queued_;
    std::memcpy(buffer, line_->bytes + from, n);
    std::memcpy(lineErrors, line_->errors + from, n);
    queued_ -= n;
    return n;
  }
  void Write(const uint8_t*, size_t) override {
    if (++writes_ > 1) length_ = 0;
    arrived_ = 0;
    queued_ = 0;
  }
  void Close() override {}

  void Load(const Line& line, size_t chunk) {
    line_ = &line;
    length_ = line.size;
    chunk_ = chunk;
    writes_ = 0;
    arrived_ = 0;
    queued_ = 0;
  }

 private:
  const Line* line_ = nullptr;
  size_t length_ = 0;
  size_t chunk_ = 1;
  int writes_ = 0;
  size_t arrived_ = 0;
  size_t queued_ = 0;
};

class NoSleep final : public ProbeSleeper {
 public:
  void SleepMs(uint32_t) override {}
};

class NoConsole final : public ProbeConsole {
 public:
  void Print(const std::string&) override {}
  void PrintError(const std::string&) override {}
  void ReadCharacter() override {}
};

Bytes WithCheck(Bytes frame) {
  frame.push_back(ComputeChecksum(frame.data(), frame.size()));
  return frame;
}

// A plain reading of a HART reply, written apart from the code under test:
// is there at `d` a whole reply frame with this delimiter, address and
// command, of at least `minimumLength` bytes, with a right check byte and no
// character received with a line error?
bool SoundFrameAt(const Line& line, size_t d, uint8_t delimiter, const Bytes& address,
                  uint8_t command, size_t minimumLength) {
  const uint8_t* b = line.bytes;
  if (d == 0 || b[d - 1] != 0xFF || b[d] != delimiter) return false;
  const size_t byteCountAt = d + 1 + address.size() + 1;
  if (byteCountAt >= line.size || b[byteCountAt] < 2) return false;
  const size_t end = byteCountAt + 1 + b[byteCountAt] + 1;  // one past the check byte
  if (end > line.size || end - d < minimumLength) return false;
  if ((b[d + 1] & 0xBF) != address[0]) return false;
  for (size_t i = 1; i < address.size(); ++i) {
    if (b[d + 1 + i] != address[i]) return false;
  }
  if (b[d + 1 + address.size()] != command) return false;
  uint8_t sum = 0;
  for (size_t i = d; i < end; ++i) {
    sum ^= b[i];
    if ((line.errors[i] & kLineErrorMask) != 0) return false;
  }
  return sum == 0;
}

struct Mutator {
  std::mt19937 rng;
  uint32_t Pick(uint32_t n) { return static_cast<uint32_t>(rng() % n); }
  uint8_t Byte() { return Pick(4) == 0 ? 0xFF : static_cast<uint8_t>(rng()); }
  size_t At(const Line& line) { return Pick(static_cast<uint32_t>(line.size)); }

  // Damages a line of preambles and a good frame in one to three ways.
  void Damage(Line& line, size_t frameAt, size_t byteCountAt) {
    for (uint32_t k = 1 + Pick(3); k > 0; --k) {
      const uint32_t kind = Pick(9);
      if (line.size == 0 && kind != 5 && kind != 8) continue;
      switch (kind) {
        case 0:  // bits flipped, the check byte as it was
          line.bytes[At(line)] ^= static_cast<uint8_t>(1u << Pick(8));
          break;
        case 1:
          line.bytes[At(line)] = Byte();
          break;
        case 2: {
          const uint8_t b = Byte();
          line.Insert(At(line), &b, 1);
          break;
        }
        case 3:
          line.Erase(At(line));
          break;
        case 4:
          line.size = Pick(static_cast<uint32_t>(line.size) + 1);
          break;
        case 5: {  // garbage, or the start of the frame again, in front
          uint8_t front[64];
          size_t n = Pick(30);
          for (size_t i = 0; i < n; ++i) front[i] = Byte();
          if (Pick(2) == 0 && frameAt < line.size) {
            front[n++] = 0xFF;
            front[n++] = 0xFF;
            const size_t cut = std::min<size_t>({line.size - frameAt, Pick(20), 30});
            std::memcpy(front + n, line.bytes + frameAt, cut);
            n += cut;
          }
          line.Insert(0, front, n);
          break;
        }
        case 6:
          if (byteCountAt < line.size) line.bytes[byteCountAt] = static_cast<uint8_t>(rng());
          break;
        case 7:
          line.errors[At(line)] = static_cast<uint8_t>(1u << (1 + Pick(4)));
          break;
        default: {  // a flood after the frame, preambles and delimiters among it
          uint32_t x = static_cast<uint32_t>(rng());
          for (size_t i = Pick(600); i > 0 && line.size < Line::kCapacity; --i) {
            x = x * 1103515245u + 12345u;
            const uint8_t b = static_cast<uint8_t>(x >> 24);
            line.errors[line.size] = 0;
            line.bytes[line.size++] = (b & 0x03) == 0 ? 0xFF : (b & 0x0C) == 0 ? 0x86 : b;
          }
          break;
        }
      }
    }
  }
};

TEST(TagProbeFuzz, DamagedRepliesGiveNoValueAndStayInBounds) {
  Mutator m{std::mt19937(20260411)};
  LinePort port;
  NoSleep sleeper;
  NoConsole console;
  // One reader for the command 0 replies, one for the command 13 replies
  // that knows the instrument from a good command 0 reply.
  TagProbe identifier(port, sleeper, console);
  TagProbe tagReader(port, sleeper, console);
  ASSERT_TRUE(identifier.OpenComPort("COM1"));
  ASSERT_TRUE(tagReader.OpenComPort("COM1"));

  // The identity: manufacturer 0x26, device type 5, device id 01 02 03.
  const Bytes c0 = WithCheck(
      {0x06, 0x80, 0x00, 14, 0x00, 0x00, 254, 0x26, 0x05, 5, 5, 1, 3, 2, 0x00, 0x01, 0x02, 0x03});
  const Bytes shortAddress = {0x80};
  const Bytes longAddress = {0xA6, 0x05, 0x01, 0x02, 0x03};
  Bytes c13 = {0x86, 0xA6, 0x05, 0x01, 0x02, 0x03, 13, 23, 0x00, 0x00};
  for (int i = 0; i < 21; ++i) c13.push_back(static_cast<uint8_t>(0x41 + i));
  c13 = WithCheck(c13);

  Line line;
  line.Assign(1, c0);
  port.Load(line, line.size);
  ASSERT_TRUE(tagReader.IdentifyDevice(0));

  constexpr long kMutatedReplies = 1'000'000;
  long accepted = 0, rejected = 0;
  for (long round = 0; round < kMutatedReplies; ++round) {
    const bool tagReply = (round & 1) != 0;
    const size_t preambles = 1 + m.Pick(6);
    line.Assign(preambles, tagReply ? c13 : c0);
    m.Damage(line, preambles, preambles + (tagReply ? 7 : 3));
    port.Load(line, 1 + m.Pick(40));
    TagProbe& probe = tagReply ? tagReader : identifier;
    if (!(tagReply ? probe.QueryTag() : probe.IdentifyDevice(0))) {
      ++rejected;
      continue;
    }
    ++accepted;
    // The value used must come from a sound frame in what arrived.
    bool explained = false;
    for (size_t d = 0; d < line.size && !explained; ++d) {
      if (!SoundFrameAt(line, d, tagReply ? 0x86 : 0x06, tagReply ? longAddress : shortAddress,
                        tagReply ? 13 : 0,
                        tagReply ? kCommand13ReplyMinimum : kCommand0ReplyMinimum)) {
        continue;
      }
      if (tagReply) {
        char tag[9] = {};
        UnpackAscii(line.bytes + d + 10, 6, tag);
        explained = std::strncmp(tag, probe.Tag(), 8) == 0;
      } else {
        explained = probe.ManufacturerId() == line.bytes[d + 7] &&
                    probe.DeviceType() == line.bytes[d + 8] &&
                    std::memcmp(probe.DeviceId(), line.bytes + d + 15, 3) == 0;
      }
    }
    ASSERT_TRUE(explained) << "round " << round << ": a value was taken from no sound frame";
  }
  // The damage leaves a fair share of replies sound (a flood after the
  // frame, a flag on a preamble): both outcomes are exercised.
  EXPECT_GT(accepted, kMutatedReplies / 50);
  EXPECT_GT(rejected, kMutatedReplies / 2);
  identifier.ClosePort();
  tagReader.ClosePort();
}

}  // namespace
}  // namespace hart
