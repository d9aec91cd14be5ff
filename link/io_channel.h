// One channel of an I/O system (a HART multiplexer, a gateway) as a
// transport of its own: every request is wrapped in command 77, Send
// Command to Sub-Device, to the I/O system, through the transport that
// reaches it (HART-IP, or a modem line to a multiplexer), and the
// sub-device's reply is unwrapped from its answer, so the channel behaves
// like a multi-drop loop. It wraps a transport as the trace wraps a port.
//
// The I/O system is addressed by the identity it gives in its command 0
// reply at polling address 0, and must read out its capabilities (command
// 74), which an instrument does not. Command 77 goes through the link's own
// command exchange and its reply checks. The embedded reply must be exactly
// one reply frame to the embedded request, as a HART-IP message's body
// must: nothing is looked for inside it. "Delayed response" answers (33,
// 34) are repeated every quarter second, within a bound; a key or an end
// request stops the wait. Any other error of the I/O system means the
// sub-device gave no reply.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/frame.h"
#include "link/transport.h"

namespace hart {

class Clock;

struct IoChannelOptions {
  // Delayed responses are repeated for at most this long, then the attempt
  // counts as unanswered.
  uint32_t delayedResponseLimitMs = 15'000;
};

class IoChannelTransport final : public Transport {
 public:
  // Card and channel of the I/O system that `inner` reaches. `clock` must
  // outlive the transport.
  IoChannelTransport(std::unique_ptr<Transport> inner, uint8_t card, uint8_t channel, Clock& clock,
                     const IoChannelOptions& options = {});

  Received Transact(const uint8_t* frame, uint8_t frameLength, TransactWatch& watch) override;
  // A probe of a sub-device goes to the I/O system as a probe: it may stay
  // silent for a sub-device that does not answer, as well as say so.
  Received Probe(const uint8_t* frame, uint8_t frameLength, TransactWatch& watch) override;
  int ProbeAttempts(int attempts) const override { return inner_->ProbeAttempts(attempts); }
  // A verdict on an unwrapped reply is one on the I/O system's answer that
  // carried it.
  void ReplyJudged(const FrameVerdict& verdict) override { inner_->ReplyJudged(verdict); }
  // Opens the way to the I/O system and makes sure it is one.
  bool Connect(TransactWatch& watch) override;
  void Close() override { inner_->Close(); }
  HartIpTransport* HartIp() override { return inner_->HartIp(); }
  uint64_t IdleDueUs() const override { return inner_->IdleDueUs(); }
  void ServiceIdle(TransactWatch& watch) override { inner_->ServiceIdle(watch); }

  // Why the way to the sub-devices failed last, in the words its watch was
  // told ("" while it works).
  const std::string& Problem() const { return problem_; }
  Transport& Inner() { return *inner_; }

 private:
  class InnerWatch;
  class Quiet;

  // Reads the I/O system's identity and capabilities, unless they are
  // known. False, with the watch told why, when it is no I/O system.
  bool EnsureIoSystem(InnerWatch& watch);
  void SetProblem(TransactWatch& watch, const std::string& problem);
  Received Carry(const uint8_t* frame, uint8_t frameLength, TransactWatch& watch, bool probe);
  // What a too long answer of the I/O system still shows of the embedded
  // reply: its start, cut, so that the exchange above sees an answer too
  // long to be taken.
  Received DeliverCut(const Received& outer);

  std::unique_ptr<Transport> inner_;
  uint8_t card_;
  uint8_t channel_;
  Clock& clock_;
  IoChannelOptions options_;
  bool known_ = false;
  DeviceIdentity ioSystem_{};
  std::string problem_;
  FrameBuffers buffers_;
};

}  // namespace hart
