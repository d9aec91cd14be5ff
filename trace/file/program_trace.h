// The --trace file of a program: created before anything else happens, so a
// file that cannot be written is said at start-up, and named after the
// program and its version inside.
#pragma once

#include <memory>
#include <string>

#include "trace/frame_trace.h"

namespace hart {

class Clock;

// Exit status when the --trace file cannot be created.
inline constexpr int kExitTraceFile = 1;

// When a program says that its trace stopped (the disk is full): at once on
// standard error (tagprobe, hartsim), at once and then ending as on a
// failure of its own (hartctl: kEndOnFailure of platform/signals.h), or when
// it ends, after the screen is the terminal's again (the master).
enum class TraceStopNotice { kAtOnce, kAtOnceAndEnd, kWhenProgramEnds };

class ProgramTrace {
 public:
  // Creates (or replaces) `path` as the trace of `program` from `side`; its
  // packets are stamped by `clock`. An empty path: no trace, and true. False
  // when the file cannot be created, said on standard error as
  // "<program>: cannot write the trace: <why>".
  bool Open(const std::string& program, const std::string& path, trace::TraceSide side,
            Clock& clock, TraceStopNotice notice);

  // The trace, null without one.
  trace::FrameTrace* get() const { return trace_.get(); }
  explicit operator bool() const { return trace_ != nullptr; }

  // With kWhenProgramEnds: says why the trace stopped, when it did.
  void SayIfStopped() const;

 private:
  std::string program_;
  std::unique_ptr<trace::FrameTrace> trace_;
};

}  // namespace hart
