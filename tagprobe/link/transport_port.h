// The tag reader's port over a transport of the link: a HART-IP server, or
// a channel of an I/O system behind one, reached through the port factory.
// A message network has no modem lines and no line timing: each request
// the reader writes is one transaction, and what came back is queued, two
// preambles and the reply frame, for the reader's receive state machine
// and its reply checks to take as they take a reply from the line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "link/transport.h"
#include "tagprobe/probe_port.h"

namespace hart {

class TransportProbePort final : public ProbePort {
 public:
  explicit TransportProbePort(std::unique_ptr<Transport> transport)
      : transport_(std::move(transport)) {}
  ~TransportProbePort() override;

  // Opens the way to the instruments (a HART-IP session); false with why
  // when it cannot.
  bool Open(const std::string& name) override;
  void Purge() override { queued_.clear(); }
  void PurgeInput() override { queued_.clear(); }
  bool SetLine() override { return true; }
  void SetRts(bool /*on*/) override {}
  void SetDtr(bool /*on*/) override {}
  size_t QueuedBytes() override { return queued_.size(); }
  size_t Read(uint8_t* buffer, uint8_t* lineErrors, size_t count) override;
  // The whole request: one transaction, its answer queued.
  void Write(const uint8_t* bytes, size_t count) override;
  void Close() override;
  bool PacedByTheLine() const override { return false; }
  std::string WhyNot() const override { return watch_.problem; }
  void ReplyJudged(const FrameVerdict& verdict) override { transport_->ReplyJudged(verdict); }

 private:
  // No keyboard: only an end request stops a wait; what the transport says
  // of the way to the instruments is kept for WhyNot.
  struct Watch final : TransactWatch {
    bool KeyWaiting() override;
    void LinkProblem(const std::string& said) override { problem = said; }
    // A session that fell back to the clear is said on standard error.
    void LinkWarning(const std::string& warning) override;
    std::string problem;
  };
  struct Character {
    uint8_t data;
    uint8_t lineErrors;
  };

  std::unique_ptr<Transport> transport_;
  Watch watch_;
  std::deque<Character> queued_;
  bool open_ = false;
};

}  // namespace hart
