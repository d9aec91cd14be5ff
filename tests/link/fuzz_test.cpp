// Random streams and cut frames into the transaction and the exchange: the
// results stay within their ranges and nothing is read or written outside
// the buffers (run under AddressSanitizer).
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "tests/link/line_fixture.h"

namespace hart {
namespace {

using testing::GoodReply;

// A reply as a confused or noisy instrument might send it: random bytes,
// a good reply cut or with bytes changed, or one with a random byte count.
std::vector<uint8_t> RandomReply(std::mt19937& rng, const std::vector<uint8_t>& frame) {
  // Yields 0 to n - 1, so n must not be zero; the callers that pass a size add one to it or pass a
  // reply that holds at least a frame.
  auto pick = [&rng](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  std::vector<uint8_t> r;
  switch (pick(4)) {
    case 0: {
      r.resize(pick(400));
      // About a quarter of the bytes are forced to 0xFF, the preamble character, so that noise
      // often looks like the start of a frame.
      for (uint8_t& b : r) b = pick(4) == 0 ? 0xFF : static_cast<uint8_t>(rng());
      break;
    }
    case 1: {
      std::vector<uint8_t> data(pick(40));
      for (uint8_t& b : data) b = static_cast<uint8_t>(rng());
      r = GoodReply(frame, static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng()), data,
                    static_cast<int>(pick(6)));
      // The new size runs from 0 to the full length: a 20-byte reply is cut to anything from 0 to
      // 20 bytes, so it can vanish or stay whole.
      r.resize(pick(static_cast<uint32_t>(r.size()) + 1));
      break;
    }
    case 2: {
      std::vector<uint8_t> data(pick(70));
      r = GoodReply(frame, 0, 0, data, 2);
      // Zero to three single-bit flips; two that land on the same bit cancel out, and the reply
      // then arrives undamaged.
      for (uint32_t k = pick(4); k > 0; --k)
        r[pick(static_cast<uint32_t>(r.size()))] ^= 1u << pick(8);
      break;
    }
    default: {
      // With no data the frame ends in byte count, two status bytes and check byte, which puts the
      // byte count four from the end.
      r = GoodReply(frame, 0, 0, {}, 2 + static_cast<int>(pick(60)));
      // Byte count pointing anywhere, beyond the end of what arrives.
      r[r.size() - 4] = static_cast<uint8_t>(rng());
      break;
    }
  }
  return r;
}

sim::ReplyFault RandomFault(std::mt19937& rng) {
  auto pick = [&rng](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  sim::ReplyFault f;
  f.replies = 1;
  // Up to three flags. The cast to int comes before the subtraction, giving positions from -40 to
  // 39; in unsigned arithmetic the low ones would wrap to huge values.
  for (uint32_t k = pick(4); k > 0; --k) {
    f.flags.push_back({static_cast<int>(pick(80)) - 40, static_cast<uint8_t>(rng())});
  }
  // Each of the faults below is drawn on its own, so one reply can suffer several together; a
  // field that is not drawn keeps its default.
  if (pick(5) == 0) {
    f.pauseAfter = static_cast<int>(pick(60));
    f.pauseUs = pick(300'000);
  }
  if (pick(6) == 0) f.turnaroundUs = pick(300'000);
  if (pick(8) == 0) f.floodCharacters = pick(700);
  if (pick(8) == 0) f.garbageBefore.assign(pick(30), static_cast<uint8_t>(rng()));
  if (pick(5) == 0) f.cutAfter = static_cast<int>(pick(80));
  return f;
}

TEST(LinkFuzz, RandomRepliesStayInBounds) {
  // The fixed seed lets a failure be repeated, and the round number printed by the assertions
  // tells which round it was. Replies, faults and requests share this one generator, so an added
  // draw changes everything after it.
  std::mt19937 rng(20261222);
  for (int round = 0; round < 2000; ++round) {
    const TransactTiming& timing = (round & 1) ? kBuildATiming : kBuildBTiming;
    testing::LineFixture f(
        [&rng](const std::vector<uint8_t>& frame) { return RandomReply(rng, frame); });
    f.line->AddReplyFault(RandomFault(rng));
    if (rng() % 10 == 0) f.line->AddTraffic(f.clock.NowUs() + rng() % 400'000, rng() % 400'000);
    const size_t length = f.LoadShortRequest(static_cast<uint8_t>(rng() % 16));
    const LinkResult r = Transact(f.session, timing, f.clock, static_cast<uint8_t>(length));
    // The result packs the outcome in the low byte and a count in the byte above it: an upper byte
    // of 0x3C is a count of 60, the most allowed.
    const uint8_t outcome = r & 0xFF;
    ASSERT_LE(outcome, 3) << round;
    ASSERT_LE(r >> 8, 60) << round;
    if (outcome == kLinkCapped) {
      ASSERT_EQ(r >> 8, 60) << round;
    }
    if (outcome == kLinkNoReply || outcome == kLinkBusy) {
      ASSERT_EQ(r >> 8, 0) << round;
    }
    // Busy can come only from a timing that listens for a quiet line before sending.
    if (outcome == kLinkBusy) {
      ASSERT_TRUE(timing.quietLineCheck) << round;
    }
  }
}

TEST(LinkFuzz, RandomRepliesToTheExchange) {
  std::mt19937 rng(4711);
  DeviceIdentity device{};
  device.preambleCount = 5;
  device.manufacturerId = 0x26;
  device.deviceType = 0x05;
  for (int round = 0; round < 1000; ++round) {
    const TransactTiming& timing = (round & 1) ? kBuildATiming : kBuildBTiming;
    testing::LineFixture f(
        [&rng](const std::vector<uint8_t>& frame) { return RandomReply(rng, frame); });
    testing::FakeDisplay display(f.clock, &f.session.showReceivedBytes);
    f.session.showReceivedBytes = static_cast<uint8_t>(rng() % 2);
    ModemLineTransport modemLine(std::move(f.session.port), timing, f.clock);
    const LinkContext link{modemLine, display};
    // An exchange can send its request more than once, so several faults are queued to reach the
    // later attempts too.
    for (int k = 0; k < 10; ++k) f.line->AddReplyFault(RandomFault(rng));
    // Exactly the capacity on the heap, so a write past it is caught.
    const uint8_t capacity = static_cast<uint8_t>(rng() % 61);
    std::vector<uint8_t> reply(capacity);
    // Both lengths run from 0 to 60. At zero, data() may be null, so the empty request and the
    // empty reply buffer are tried as well.
    std::vector<uint8_t> request(rng() % 61);
    const LongerReply longer = (rng() & 1) ? LongerReply::kCut : LongerReply::kRefuse;
    const uint16_t r =
        ExchangeCommand(f.session, link, request.data(), static_cast<uint8_t>(request.size()),
                        reply.data(), capacity, device, static_cast<uint8_t>(rng()), longer);
    // A success has a zero low byte and the data length above it: 0x1800 means 24 bytes, which is
    // allowed only if the capacity is at least 24. This must hold whichever way longer replies are
    // treated.
    if (r != kExchangeFailed && r != kExchangeReplyTooLong) {
      ASSERT_EQ(r & 0xFF, 0) << round;
      ASSERT_LE(r >> 8, capacity) << round;
    } else {
      // Either failure must leave both status bytes at zero, even when an attempt heard a reply
      // with other values in them.
      ASSERT_EQ(f.session.responseCode, 0) << round;
      ASSERT_EQ(f.session.deviceStatus, 0) << round;
    }
  }
}

}  // namespace
}  // namespace hart
