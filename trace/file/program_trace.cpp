/*
 * Links a program's trace to its standard error. Depending on the notice, Open gives the new
 * FrameTrace a handler that prints its stop message at once; otherwise the message stays in the
 * trace until SayIfStopped is called.
 */
#include "trace/file/program_trace.h"

#include <cstdio>

#include "hart_version.h"
#include "platform/clock.h"
#include "platform/signals.h"

namespace hart {

bool ProgramTrace::Open(const std::string& program, const std::string& path, trace::TraceSide side,
                        Clock& clock, TraceStopNotice notice) {
  program_ = program;
  // Dropped before Create runs, so the old trace finishes its file even when the new one replaces
  // the same path.
  trace_.reset();
  if (path.empty()) return true;
  std::string whyNot;
  trace_ = trace::FrameTrace::Create(path, side, program + " " + kVersion,
                                     trace::WallClockUs() - clock.NowUs(), whyNot);
  if (!trace_) {
    std::fprintf(stderr, "%s: cannot write the trace: %s\n", program.c_str(), whyNot.c_str());
    return false;
  }
  if (notice != TraceStopNotice::kWhenProgramEnds) {
    const bool ends = notice == TraceStopNotice::kAtOnceAndEnd;
    // Captured by copy, because the handler can run after Open has returned.
    trace_->OnStop([program, ends](const std::string& message) {
      std::fprintf(stderr, "%s: %s\n", program.c_str(), message.c_str());
      if (ends) RequestEnd(kEndOnFailure);
    });
  }
  return true;
}

void ProgramTrace::SayIfStopped() const {
  if (trace_ && !trace_->StopMessage().empty()) {
    std::fprintf(stderr, "%s: %s\n", program_.c_str(), trace_->StopMessage().c_str());
  }
}

}  // namespace hart
