// A simulated instrument fed one character per character time, and the
// requests a test sends it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

#include "core/encoding.h"
#include "core/frame.h"
#include "simulated_instruments/instrument.h"

namespace hart::sim {

inline constexpr uint64_t kCharUs = WireTimeUs(1);

// Takes ints so that a test can mix hexadecimal and decimal freely; only the low eight bits of
// each are kept.
inline std::vector<uint8_t> Bytes(std::initializer_list<int> values) {
  std::vector<uint8_t> out;
  for (int v : values) out.push_back(static_cast<uint8_t>(v));
  return out;
}

// Feeds characters to one instrument, one character time apart, and keeps the
// reply (if any) that the last of them completed.
class InstrumentFixture : public ::testing::Test {
 protected:
  explicit InstrumentFixture(InstrumentConfig config = StillConfig()) : instrument_(config) {}

  static InstrumentConfig StillConfig() {
    InstrumentConfig config;
    config.pvAmplitude = 0;
    config.tag = "PT-101";
    return config;
  }

  // Returns the number of replies produced while hearing `bytes`.
  int Feed(const std::vector<uint8_t>& bytes, const std::vector<uint8_t>& flags = {}) {
    int replies = 0;
    for (size_t i = 0; i < bytes.size(); ++i) {
      // The clock moves before each character, so a pause that a test adds to nowUs_ comes on top
      // of this one character time.
      nowUs_ += kCharUs;
      std::vector<uint8_t> reply;
      if (instrument_.HearByte(bytes[i], i < flags.size() ? flags[i] : 0, nowUs_, reply)) {
        ++replies;
        reply_ = reply;
      }
    }
    return replies;
  }

  std::vector<uint8_t> LongRequest(uint8_t command, const std::vector<uint8_t>& data = {},
                                   uint8_t preambles = 5) {
    const InstrumentConfig& k = instrument_.Config();
    const uint8_t address[5] = {static_cast<uint8_t>(0x80 | (k.manufacturerId & 0x3F)),
                                k.deviceType, k.deviceId[0], k.deviceId[1], k.deviceId[2]};
    return LongRequestTo(address, command, data, preambles);
  }
  // The address is a reference to an array of exactly five bytes, so one of another length does
  // not compile. `data` must stay within 255 bytes, since its length is passed on as a single
  // byte.
  static std::vector<uint8_t> LongRequestTo(const uint8_t (&address)[5], uint8_t command,
                                            const std::vector<uint8_t>& data = {},
                                            uint8_t preambles = 5) {
    std::vector<uint8_t> out(preambles + 8 + data.size() + 1);
    out.resize(BuildLongRequest(out.data(), out.size(), preambles, address, command, data.data(),
                                static_cast<uint8_t>(data.size())));
    return out;
  }

  static std::vector<uint8_t> ShortRequest(uint8_t pollingAddress, uint8_t command = 0,
                                           uint8_t preambles = 5) {
    std::vector<uint8_t> out(preambles + 5);
    out.resize(
        BuildShortRequest(out.data(), out.size(), preambles, pollingAddress, command, nullptr, 0));
    return out;
  }

  // Sends a long request and returns its reply's response code; the reply's
  // data go to `data`.
  uint8_t Ask(uint8_t command, const std::vector<uint8_t>& request = {},
              std::vector<uint8_t>* data = nullptr) {
    // Cleared first, so that a request left unanswered is not judged by the reply to an earlier
    // one.
    reply_.clear();
    EXPECT_EQ(Feed(LongRequest(command, request)), 1) << "command " << int{command};
    if (reply_.size() < 5 + 1 + 5 + 4) return 0xFF;
    const size_t d = instrument_.Config().replyPreambles;
    const uint8_t byteCount = reply_[d + 7];
    // An error reply carries no data bytes, so `data` comes back empty rather than holding the
    // previous answer.
    if (data != nullptr) data->assign(reply_.begin() + d + 10, reply_.end() - 1);
    EXPECT_EQ(reply_.size(), d + 8 + byteCount + 1);
    return reply_[d + 8];
  }
  // Holds for a long reply only: the short form has one address byte instead of five, which puts
  // its status four places earlier.
  uint8_t Status() const { return reply_[instrument_.Config().replyPreambles + 9]; }

  // Puts a fresh instrument of `config` in place of the fixture's.
  void Use(const InstrumentConfig& config) {
    Instrument fresh(config);
    // The clock and the last reply are kept; the heard log and the cold start flag are those of
    // the new instrument.
    std::swap(instrument_, fresh);
  }

  Instrument instrument_;
  uint64_t nowUs_ = 1'000'000;
  std::vector<uint8_t> reply_;
};

class CommandFixture : public InstrumentFixture {
 protected:
  static std::vector<uint8_t> Float(float value) {
    uint8_t wire[4];
    FloatToWire(value, wire);
    return std::vector<uint8_t>(wire, wire + 4);
  }
  // The upper value goes before the lower. Range(12, 100, 0) gives 12, then 42 C8 00 00, then four
  // zero bytes: nine in all.
  static std::vector<uint8_t> Range(uint8_t units, float upper, float lower) {
    std::vector<uint8_t> out{units};
    for (float v : {upper, lower}) {
      const std::vector<uint8_t> f = Float(v);
      out.insert(out.end(), f.begin(), f.end());
    }
    return out;
  }
  // Gives the instrument's own state, not a copy, so a test can set a range or write protection
  // directly, past the checks a command would make.
  Instrument::State& Live() { return instrument_.Live(); }
};

}  // namespace hart::sim
