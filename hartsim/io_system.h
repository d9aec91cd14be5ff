// A simulated HART I/O system (a multiplexer with HART-IP) in front of the
// loop: it has an identity of its own at polling address 0 and reaches the
// loop's instruments only on card 0, channel 0, through command 77.
//
// Its own commands:
//   0   identity (universal revision 7)
//   13  tag, descriptor, date
//   20  long tag
//   74  I/O system capabilities: cards 1, channels per card 1, sub-devices
//       per channel 15, devices detected (the I/O system and the loop's
//       instruments), delayed response buffers, master mode primary, retry
//       count
//   84  sub-device identity summary; index 0 is the I/O system itself
//   77  send a command to a sub-device:
//         request  card, channel, transmit preambles, then the embedded
//                  request from its delimiter without its check byte
//         reply    card, channel, then the embedded reply from its delimiter
//                  without its check byte
//       The outer response code says whether the command got through: 2
//       (invalid selection) for a card or channel that does not exist, 5 for
//       an embedded request cut short, 35 (delayed response dead) when no
//       sub-device answered; then no embedded reply follows. With delayed
//       responses set, an answered command is first met with 33 (delayed
//       response initiated) and then 34 (running) until the same request has
//       been repeated that many times; the sub-device hears it once, at the
//       first request, and its reply is kept until it is fetched.
// Every other command gets response code 64 (not implemented); frames to
// other addresses are not answered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "hartsim/frame_responder.h"
#include "simulated_instruments/instrument.h"

namespace hart::sim {

class IoSystem final : public FrameResponder {
 public:
  // Delayed-response buffers: requests whose replies are being kept at once;
  // a new one beyond them drops the oldest.
  static constexpr uint8_t kDelayedResponseBuffers = 4;
  static constexpr uint8_t kSubDevicesPerChannel = 15;

  explicit IoSystem(std::shared_ptr<InstrumentLoop> loop, int spoilCommand = -1);

  // The I/O system's own identity (an instrument's, answering 0, 13, 20).
  static InstrumentConfig IdentityConfig();

  bool Answer(const uint8_t* frame, size_t length, uint64_t nowUs, std::vector<uint8_t>& reply,
              uint32_t& turnaroundUs) override;

  // Command 77 answers this many times with 33, then 34, before the reply.
  void SetDelayedResponses(uint32_t answers) { delayedAnswers_ = answers; }
  // Shows the frames on the channel, to and from the sub-devices
  // (LoopResponder::Observe).
  void ObserveChannel(LineObserver* observer) { subDevices_.Observe(observer); }

 private:
  struct Delayed {
    std::vector<uint8_t> request;  // command 77's data as it came
    std::vector<uint8_t> data;     // the reply data to give once the wait is over
    uint32_t answersLeft;
  };
  uint8_t ReadCapabilities(std::vector<uint8_t>& data) const;
  uint8_t ReadSubDeviceSummary(const uint8_t* request, size_t length,
                               std::vector<uint8_t>& data) const;
  uint8_t SendToSubDevice(const uint8_t* request, size_t length, uint64_t nowUs,
                          std::vector<uint8_t>& data, uint32_t& turnaroundUs);

  // The I/O system's own identity: an instrument on a loop of its own,
  // answering through `identity_`.
  const Instrument& Identity() const { return identityLoop_->At(0); }

  std::shared_ptr<InstrumentLoop> loop_;
  LoopResponder subDevices_;
  std::shared_ptr<InstrumentLoop> identityLoop_;
  LoopResponder identity_;
  uint32_t delayedAnswers_ = 0;
  std::deque<Delayed> delayed_;
};

}  // namespace hart::sim
