// What stands behind a HART-IP server: something that is handed one whole
// HART request frame (delimiter to check byte, no preambles, as a
// Token-Passing PDU carries it) and answers it or not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/line_observer.h"
#include "simulated_instruments/instrument.h"

namespace hart::sim {

class FrameResponder {
 public:
  virtual ~FrameResponder() = default;
  // `frame` is one request frame heard at `nowUs`. True when something
  // answered: `reply` then holds its frame, delimiter to check byte, and
  // `turnaroundUs` the pause before it would start.
  virtual bool Answer(const uint8_t* frame, size_t length, uint64_t nowUs,
                      std::vector<uint8_t>& reply, uint32_t& turnaroundUs) = 0;
};

// The loop's instruments as the line would reach them: each frame goes to
// them after a few preambles, character by character, and the answering
// instrument's reply comes back without its preambles. The replies to
// `spoilCommand` are damaged as on the line (SpoilReply); -1: none.
class LoopResponder final : public FrameResponder {
 public:
  explicit LoopResponder(std::shared_ptr<InstrumentLoop> loop, int spoilCommand = -1)
      : loop_(std::move(loop)), spoilCommand_(spoilCommand) {}
  bool Answer(const uint8_t* frame, size_t length, uint64_t nowUs, std::vector<uint8_t>& reply,
              uint32_t& turnaroundUs) override;
  // Shows what the loop heard (preambles first) and every reply as the
  // instrument sent it to `observer` (the frame trace); null: none. It must
  // outlive the responder.
  void Observe(LineObserver* observer) { observer_ = observer; }

 private:
  std::shared_ptr<InstrumentLoop> loop_;
  int spoilCommand_;
  LineObserver* observer_ = nullptr;
};

// The request frame lies whole in `length` bytes: a request delimiter, the
// address, command and byte count, exactly the data the count says and the
// check byte, nothing after it. The check byte itself is not checked (the
// instruments do that, as on the line).
bool IsWholeRequestFrame(const uint8_t* frame, size_t length);

// A reply frame to `request` (a whole request frame whose address is
// `addressSize` bytes), delimiter to check byte, echoing its address and
// command: what something answering for itself sends.
std::vector<uint8_t> ReplyFrame(const uint8_t* request, size_t addressSize, uint8_t rc,
                                uint8_t status, const std::vector<uint8_t>& data);

}  // namespace hart::sim
