// A modem line on a simulated line, on virtual time, with a scripted
// instrument that answers whole request frames.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/frame.h"
#include "link/exchange.h"
#include "link/line/transact.h"
#include "link/poll.h"
#include "link/transport.h"
#include "platform/clock.h"
#include "simulated_line/line.h"

namespace hart::testing {

// Hears the master's characters, picks out whole request frames and answers
// each one with whatever `answer` returns (nothing: no answer).
class ScriptedInstrument {
 public:
  using Answer = std::function<std::vector<uint8_t>(const std::vector<uint8_t>& frame)>;

  explicit ScriptedInstrument(Answer answer, uint32_t turnaroundUs = 20'000)
      : answer_(std::move(answer)), turnaroundUs_(turnaroundUs) {}

  bool Hear(uint8_t byte, std::vector<uint8_t>& reply, uint32_t& turnaroundUs) {
    if (frame_.empty()) {
      if (byte == kPreamble) {
        ++preambles_;
        return false;
      }
      const bool delimiter = byte == kShortRequestDelimiter || byte == kLongRequestDelimiter;
      if (!delimiter || preambles_ < 2) {
        preambles_ = 0;
        return false;
      }
    }
    frame_.push_back(byte);
    const size_t addressSize = frame_[0] == kLongRequestDelimiter ? 5 : 1;
    const size_t byteCountAt = 1 + addressSize + 1;
    if (frame_.size() <= byteCountAt) return false;
    if (frame_.size() < byteCountAt + 1 + frame_[byteCountAt] + 1) return false;
    std::vector<uint8_t> frame;
    frame.swap(frame_);
    preambles_ = 0;
    ++framesHeard_;
    reply = answer_(frame);
    turnaroundUs = turnaroundUs_;
    return !reply.empty();
  }

  sim::LineResponder Responder() {
    return [this](uint8_t byte, uint8_t, uint64_t, std::vector<uint8_t>& reply,
                  uint32_t& turnaroundUs) { return Hear(byte, reply, turnaroundUs); };
  }

  int FramesHeard() const { return framesHeard_; }
  void SetAnswer(Answer answer) { answer_ = std::move(answer); }

 private:
  Answer answer_;
  uint32_t turnaroundUs_;
  std::vector<uint8_t> frame_;  // from the delimiter on
  int preambles_ = 0;
  int framesHeard_ = 0;
};

// A well-formed reply to a request frame (from its delimiter on): the
// address and command echoed, the status bytes and data, the check byte.
inline std::vector<uint8_t> GoodReply(const std::vector<uint8_t>& frame, uint8_t responseCode,
                                      uint8_t deviceStatus, const std::vector<uint8_t>& data,
                                      int preambles = 5) {
  const size_t addressSize = frame[0] == kLongRequestDelimiter ? 5 : 1;
  std::vector<uint8_t> reply(static_cast<size_t>(preambles), kPreamble);
  const size_t start = reply.size();
  reply.push_back(addressSize == 5 ? kLongReplyDelimiter : kShortReplyDelimiter);
  reply.insert(reply.end(), frame.begin() + 1, frame.begin() + 1 + static_cast<long>(addressSize));
  reply.push_back(frame[1 + addressSize]);
  reply.push_back(static_cast<uint8_t>(2 + data.size()));
  reply.push_back(responseCode);
  reply.push_back(deviceStatus);
  reply.insert(reply.end(), data.begin(), data.end());
  reply.push_back(ComputeChecksum(reply.data() + start, reply.size() - start));
  return reply;
}

// Names the builds in parameterised tests ("BuildA", "BuildB").
inline std::string BuildName(const ::testing::TestParamInfo<const TransactTiming*>& build) {
  return std::string("Build") + build.param->name;
}

// What a test looks at: the modem line a transaction runs on (its port and
// buffers), whether received bytes are to be shown, and the status bytes the
// last exchange returned.
struct LineSession : ModemLine {
  uint8_t showReceivedBytes = 0;
  uint8_t responseCode = 0;
  uint8_t deviceStatus = 0;
};

// Records what the exchange asked of the screen and keyboard.
class FakeDisplay final : public ExchangeDisplay {
 public:
  // Received bytes are shown while `*showReceivedBytes` is 1.
  explicit FakeDisplay(Clock& clock, const uint8_t* showReceivedBytes = nullptr)
      : clock_(clock), showReceivedBytes_(showReceivedBytes) {}
  bool ShowsReceivedBytes() const override {
    return showReceivedBytes_ != nullptr && *showReceivedBytes_ == 1;
  }
  bool KeyWaiting() override {
    ++keyChecks;
    return keyAfterAttempts >= 0 && static_cast<int>(attempts.size()) >= keyAfterAttempts;
  }
  void ShowAttempt(int attempt) override { attempts.push_back(attempt); }
  void ShowReceivedBytes(const char* line) override { lines.emplace_back(line); }
  void Pause(uint32_t pauseMs) override {
    pauses.push_back(pauseMs);
    clock_.SleepMs(pauseMs);
  }

  int keyAfterAttempts = -1;  // a key is waiting once this many attempts were shown
  int keyChecks = 0;
  std::vector<int> attempts;
  std::vector<std::string> lines;
  std::vector<uint32_t> pauses;

 private:
  Clock& clock_;
  const uint8_t* showReceivedBytes_;
};

// The exchange as the link's tests call it: its result as the packed value,
// the status bytes it handed back kept in `session` for a look, and what the
// modem line received copied there too.
inline uint16_t ExchangeCommand(LineSession& session, const LinkContext& link,
                                const uint8_t* requestData, uint8_t requestLength, uint8_t* reply,
                                uint8_t replyCapacity, const DeviceIdentity& device,
                                uint8_t command, LongerReply longer = LongerReply::kCut) {
  const ExchangeResult result = hart::ExchangeCommand(link, requestData, requestLength, reply,
                                                      replyCapacity, device, command, longer);
  session.responseCode = result.ResponseCode();
  session.deviceStatus = result.DeviceStatus();
  if (auto* modem = dynamic_cast<ModemLineTransport*>(&link.transport)) {
    std::memcpy(session.rxData, modem->Line().rxData, sizeof session.rxData);
    std::memcpy(session.rxStatus, modem->Line().rxStatus, sizeof session.rxStatus);
  }
  return result.Value();
}

// A poll as the link's tests call it, beside the session they look at.
inline PollResult PollAddress(LineSession& /*session*/, Transport& transport, TransactWatch& watch,
                              uint8_t preambles, uint8_t address, PollObserver& observer,
                              int attempts = kPollAttempts) {
  return hart::PollAddress(transport, watch, preambles, address, observer, attempts);
}

// A modem line whose port is a simulated line with one scripted instrument
// on it, set up as the shell leaves it: DTR on, RTS off.
class LineFixture {
 public:
  explicit LineFixture(ScriptedInstrument::Answer answer, uint32_t turnaroundUs = 20'000)
      : instrument(std::move(answer), turnaroundUs) {
    auto backend = std::make_unique<sim::SimulatedLine>(instrument.Responder(), clock);
    line = backend.get();
    session.port = ModemPort(std::move(backend), kRxBufferBytes);
    PortSetLine(session.port, 1, kLineDtr);
    PortSetLine(session.port, 0, kLineRts);
    setupEntries_ = line->LineLog().size();
  }

  size_t LoadShortRequest(uint8_t pollingAddress, uint8_t preambles = 5) {
    return BuildShortRequest(session.txFrame, sizeof session.txFrame, preambles, pollingAddress, 0,
                             nullptr, 0);
  }

  // Times RTS went on and off, in order.
  std::vector<uint64_t> RtsOnTimes() const { return RtsTimes(true); }
  std::vector<uint64_t> RtsOffTimes() const { return RtsTimes(false); }

  // Checks that the request went out once, whole, with RTS keyed from before
  // its first character until its last stop bit had left, and not otherwise.
  void ExpectSentOnce(size_t frameLength) {
    ExpectSentTimes(std::vector<uint8_t>(session.txFrame, session.txFrame + frameLength), 1);
  }

  // Checks that exactly `request` went out `times` times and nothing else,
  // and that RTS went on and off once for each: on as the first character of
  // the request started, off as the last stop bit left, so the modem was
  // keyed only while the master was sending. DTR stays on throughout.
  void ExpectSentTimes(const std::vector<uint8_t>& request, size_t times) {
    std::vector<uint8_t> expected;
    for (size_t k = 0; k < times; ++k)
      expected.insert(expected.end(), request.begin(), request.end());
    EXPECT_EQ(SentBytes(), expected);
    const std::vector<sim::SentCharacter>& sent = line->SentLog();
    const std::vector<uint64_t> on = RtsOnTimes();
    const std::vector<uint64_t> off = RtsOffTimes();
    ASSERT_EQ(on.size(), times);
    ASSERT_EQ(off.size(), times);
    ASSERT_EQ(sent.size(), expected.size());
    for (size_t k = 0; k < times && !request.empty(); ++k) {
      SCOPED_TRACE("request " + std::to_string(k + 1));
      EXPECT_EQ(on[k], sent[k * request.size()].startUs);
      EXPECT_EQ(off[k], sent[(k + 1) * request.size() - 1].endUs);
    }
    for (const sim::SentCharacter& c : sent) EXPECT_TRUE(c.keyed);
    EXPECT_FALSE(line->Lines() & kLineRts);
    EXPECT_TRUE(line->Lines() & kLineDtr);
    for (size_t i = setupEntries_; i < line->LineLog().size(); ++i) {
      EXPECT_TRUE(line->LineLog()[i].lines & kLineDtr);
    }
  }

  std::vector<uint8_t> SentBytes() {
    std::vector<uint8_t> bytes;
    for (const sim::SentCharacter& c : line->SentLog()) bytes.push_back(c.byte);
    return bytes;
  }

  VirtualClock clock{10'000'000};
  ScriptedInstrument instrument;
  LineSession session;
  sim::SimulatedLine* line = nullptr;

 private:
  std::vector<uint64_t> RtsTimes(bool on) const {
    std::vector<uint64_t> times;
    const std::vector<sim::LineChange>& log = line->LineLog();
    for (size_t i = setupEntries_; i < log.size(); ++i) {
      const bool was = (log[i - 1].lines & kLineRts) != 0;
      const bool is = (log[i].lines & kLineRts) != 0;
      if (was != is && is == on) times.push_back(log[i].atUs);
    }
    return times;
  }
  size_t setupEntries_ = 0;  // line changes made by the set-up itself
};

}  // namespace hart::testing
