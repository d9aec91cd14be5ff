// A port backend that shows everything passing through it to a
// LineObserver (the frame trace): the bytes of every write at the moment the
// first goes out, every character received with its line status and the
// time it was taken, the end of each received burst, and the reply
// checkers' verdicts. It forwards every operation to the backend it wraps
// and changes nothing the port does.
#pragma once

#include <memory>
#include <string>

#include "core/line_observer.h"
#include "link/line/modem_port.h"

namespace hart {

class Clock;

class ObservedBackend final : public PortBackend {
 public:
  // `clock` and `observer` must outlive the backend.
  ObservedBackend(std::unique_ptr<PortBackend> inner, Clock& clock, LineObserver& observer);

  int UartType() override { return inner_->UartType(); }
  void SetFifoTrigger(uint8_t level) override { inner_->SetFifoTrigger(level); }
  void SetLines(bool on, uint8_t mask) override { inner_->SetLines(on, mask); }
  uint8_t Lines() const override { return inner_->Lines(); }
  void FlushTx() override { inner_->FlushTx(); }
  // What has arrived is taken and shown before it is discarded, so that
  // characters nobody read (the tail of a reply after its gathering ended)
  // are in the record too; the burst ends there.
  void FlushRx() override;
  size_t Write(const uint8_t* bytes, size_t count) override;
  size_t TxPending() override { return inner_->TxPending(); }
  void WaitTxEmpty() override { inner_->WaitTxEmpty(); }
  size_t ReadArrived(RxChar* out, size_t max) override;
  void WaitRx(uint64_t deadlineUs) override { inner_->WaitRx(deadlineUs); }
  void Close(uint8_t keepMask) override;
  void ReplyJudged(const FrameVerdict& verdict) override { observer_.ReplyJudged(verdict); }
  std::string Failure() const override { return inner_->Failure(); }

  PortBackend& Inner() { return *inner_; }

 private:
  void Show(const RxChar* chars, size_t count);
  void TakeArrived();

  std::unique_ptr<PortBackend> inner_;
  Clock& clock_;
  LineObserver& observer_;
};

// An opener for PortMap that opens through `inner` and wraps what it opens
// in an ObservedBackend; each port opened is announced to the observer as
// the line `lineName`.
PortMap::Opener ObservedOpener(PortMap::Opener inner, std::string lineName, Clock& clock,
                               LineObserver& observer);

}  // namespace hart
