// What the HART-IP client tells its watch and its observer, kept for tests
// to look at.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/message_observer.h"
#include "link/exchange.h"
#include "link/ports/factory.h"
#include "platform/clock.h"

namespace hart::testing {

// The transport a HART-IP port name makes (the client, and around it a
// channel of an I/O system where the name gives one), with the client's own
// account of its session at hand.
class PortUnderTest final : public Transport {
 public:
  PortUnderTest(const HartIpAddress& address, NetDialer& dialer, Clock& clock,
                const HartIpOptions& options = {}, MessageObserver* observer = nullptr)
      : top_(OpenHartIp(address, dialer, clock, options, observer)),
        channel_(dynamic_cast<IoChannelTransport*>(top_.get())),
        client_(dynamic_cast<HartIpTransport*>(channel_ != nullptr ? &channel_->Inner()
                                                                   : top_.get())) {}

  Received Transact(const uint8_t* frame, uint8_t frameLength, TransactWatch& watch) override {
    return top_->Transact(frame, frameLength, watch);
  }
  Received Probe(const uint8_t* frame, uint8_t frameLength, TransactWatch& watch) override {
    return top_->Probe(frame, frameLength, watch);
  }
  int ProbeAttempts(int attempts) const override { return top_->ProbeAttempts(attempts); }
  void ReplyJudged(const FrameVerdict& verdict) override { top_->ReplyJudged(verdict); }
  bool Connect(TransactWatch& watch) override { return top_->Connect(watch); }
  void Close() override { top_->Close(); }
  uint64_t IdleDueUs() const override { return top_->IdleDueUs(); }
  void ServiceIdle(TransactWatch& watch) override { top_->ServiceIdle(watch); }

  const std::string& Problem() const {
    return channel_ != nullptr ? channel_->Problem() : client_->Problem();
  }
  bool SessionOpen() const { return client_->SessionOpen(); }
  int SessionsOpened() const { return client_->SessionsOpened(); }
  uint32_t InactivityTimerMs() const { return client_->InactivityTimerMs(); }
  HartIpTransport& Client() { return *client_; }

 private:
  std::unique_ptr<Transport> top_;
  IoChannelTransport* channel_;
  HartIpTransport* client_;
};

// Where a test builds its requests and keeps the status bytes of the last
// reply.
struct NetSession {
  uint8_t txFrame[100] = {};
  uint8_t responseCode = 0;
  uint8_t deviceStatus = 0;
};

// The name of a test run over TCP (false) or over UDP (true).
inline std::string TcpOrUdp(const ::testing::TestParamInfo<bool>& param) {
  return param.param ? "Udp" : "Tcp";
}

// The screen and keyboard of an exchange as far as the client sees them:
// a key from `keyAtUs` on, the attempts shown, and what it said about the
// way to the server.
class Watch final : public ExchangeDisplay {
 public:
  explicit Watch(Clock& clock) : clock_(clock) {}
  bool KeyWaiting() override { return keyAtUs != 0 && clock_.NowUs() >= keyAtUs; }
  void LinkProblem(const std::string& problem) override { problems.push_back(problem); }
  void ShowAttempt(int attempt) override { attempts = attempt; }
  void ShowReceivedBytes(const char*) override {}
  void Pause(uint32_t pauseMs) override { clock_.SleepMs(pauseMs); }
  uint64_t keyAtUs = 0;
  int attempts = 0;
  std::vector<std::string> problems;

 private:
  Clock& clock_;
};

class Notes final : public MessageObserver {
 public:
  void ChannelOpened(bool, const NetEndpoint&, const NetEndpoint&, uint64_t) override { ++opened; }
  void ChannelClosed(bool, const NetEndpoint&, const NetEndpoint&, uint64_t,
                     const std::string& why) override {
    closed.push_back(why);
  }
  void Message(bool, bool sent, const NetEndpoint&, const NetEndpoint&, const uint8_t*, size_t,
               uint64_t, const std::string& note) override {
    (sent ? sentNotes : receivedNotes).push_back(note);
  }
  void ReplyJudged(const FrameVerdict& verdict) override { verdicts.push_back(verdict.reason); }
  bool Received(const std::string& note) const {
    for (const std::string& n : receivedNotes) {
      if (n.find(note) != std::string::npos) return true;
    }
    return false;
  }
  int opened = 0;
  std::vector<std::string> closed, sentNotes, receivedNotes, verdicts;
};

}  // namespace hart::testing
