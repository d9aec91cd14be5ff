// The tag reader's port with a record of the line: every request written
// (at the moment it is handed over), every byte read (at the moment it is
// read) and the program's verdict on each reply go to a LineObserver, the
// frame trace of --trace. Everything else passes straight through.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "core/line_observer.h"
#include "tagprobe/probe_port.h"

namespace hart {

class TracedProbePort final : public ProbePort {
 public:
  // `nowUs` reads the clock the observer's times are in.
  TracedProbePort(ProbePort& inner, LineObserver& observer, std::function<uint64_t()> nowUs)
      : inner_(inner), observer_(observer), nowUs_(std::move(nowUs)) {}

  bool Open(const std::string& name) override;
  void Purge() override;
  void PurgeInput() override;
  bool SetLine() override { return inner_.SetLine(); }
  void SetRts(bool on) override { inner_.SetRts(on); }
  void SetDtr(bool on) override { inner_.SetDtr(on); }
  size_t QueuedBytes() override { return inner_.QueuedBytes(); }
  size_t Read(uint8_t* buffer, uint8_t* lineErrors, size_t count) override;
  void Write(const uint8_t* bytes, size_t count) override;
  void Close() override;
  std::string WhyNot() const override { return inner_.WhyNot(); }
  void ReplyJudged(const FrameVerdict& verdict) override { observer_.ReplyJudged(verdict); }
  bool PacedByTheLine() const override { return inner_.PacedByTheLine(); }

 private:
  ProbePort& inner_;
  LineObserver& observer_;
  std::function<uint64_t()> nowUs_;
};

}  // namespace hart
