// The Direct PDU (message id 4) of a server of one native HART-IP
// instrument: each command of the message goes to the instrument in a frame
// of its own (by its long address; an extended command in command 31), and
// the replies come back together in one message, in the order asked.
// Commands 532 and 533 (subscriptions) the server answers itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "hartsim/frame_responder.h"
#include "hartsim/subscriptions.h"
#include "simulated_instruments/instrument.h"

namespace hart::sim {

struct DirectAnswer {
  // 0: `body` is the response's body; otherwise the status of an error
  // message (too few data bytes: the request does not read; no device
  // reply: the instrument did not answer a command; message too long: the
  // replies do not fit one message).
  uint8_t errorStatus = 0;
  std::vector<uint8_t> body;
  // When the last reply would have come.
  uint32_t turnaroundUs = 0;
};

// The commands of the Direct PDU `body` carried to the instrument `device`
// behind `responder`, at `nowUs`; the response at most `maxBody` bytes.
DirectAnswer ServeDirectPdu(FrameResponder& responder, const InstrumentConfig& device,
                            Subscriptions& subscriptions, const uint8_t* body, size_t length,
                            size_t maxBody, uint64_t nowUs);

}  // namespace hart::sim
