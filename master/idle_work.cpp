#include "master/idle_work.h"

#include "platform/signals.h"

namespace hart {

bool IdleWorkBackend::WaitKey(uint64_t deadlineUs) {
  for (;;) {
    // Asked to end, the wait returns (the kit then unwinds) and no idle
    // work goes out any more: the terminal's wait already returns at once,
    // and looping on it would spin.
    if (Ending()) return inner_.KeyAvailable();
    const uint64_t dueUs =
        transport_ != nullptr && watch_ != nullptr ? transport_->IdleDueUs() : Transport::kNeverDue;
    if (dueUs >= deadlineUs) return inner_.WaitKey(deadlineUs);
    if (inner_.WaitKey(dueUs)) return true;
    // Each piece of work moves the next due time on (or ends it).
    transport_->ServiceIdle(*watch_);
  }
}

}  // namespace hart
